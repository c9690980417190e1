// NDIS information requests: the query table with its buffer-length rules, and the settings
// with an effect (lookahead, multicast list, power state) or without one.
#include "tests/machine/device_test_support.h"

namespace qev::test {
namespace {

// Sends query and set requests to one running adapter and checks the status, the data and both
// length fields of each result, including whether a field was written at all. The adapter is
// started with an MTU of 9000, so answers that follow the MTU can be told from those fixed at
// 1514. Set requests are described by SetCase rows and run by ExpectSet in table order on the same
// adapter; what an earlier row set is still in force for the later ones. The tests of counters and
// power also open the device, to move frames and to read the status text.
class OidRequestsTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        adapter_ = StartAdapter({{"MTU", RegistryValue::Integer(9000)}});
    }
    AdapterId adapter_ = 0;
};

// Low byte first, as the answers are laid out in memory: 0x0500 becomes 00 05.
Bytes Le16(uint16_t v) {
    return {uint8_t(v), uint8_t(v >> 8)};
}

TEST_F(OidRequestsTest, QueriesAnswerFromTheTable) {
    // The range runs to sizeof, not to the text's length, because the answer includes the
    // terminating zero: 23 characters and 24 bytes.
    const Bytes kVendor = [] {
        const char text[] = "Norvane SSL VPN Adapter";
        return Bytes(text, text + sizeof(text));
    }();
    struct Case {
        NDIS_OID oid;
        Bytes answer;
    };
    // These are the answers of an adapter that has just started: counters at zero and media
    // disconnected. Maximum frame size, transmit buffer space and transmit block size follow the
    // MTU of 9000, while the lookahead, the receive sizes and the maximum total size stay at 1514.
    // The length of each answer is also the length its OID requires, so the driver version must be
    // given as two bytes and not as a word.
    const Case cases[] = {
        {OID_GEN_HARDWARE_STATUS, Le32(0)},
        {OID_GEN_MEDIA_SUPPORTED, Le32(0)},
        {OID_GEN_MEDIA_IN_USE, Le32(0)},
        {OID_GEN_MAXIMUM_LOOKAHEAD, Le32(1514)},
        {OID_GEN_MAXIMUM_FRAME_SIZE, Le32(9000)},
        {OID_GEN_LINK_SPEED, Le32(10000000)},
        {OID_GEN_TRANSMIT_BUFFER_SPACE, Le32(9000)},
        {OID_GEN_RECEIVE_BUFFER_SPACE, Le32(1514)},
        {OID_GEN_TRANSMIT_BLOCK_SIZE, Le32(9000)},
        {OID_GEN_RECEIVE_BLOCK_SIZE, Le32(1514)},
        {OID_GEN_VENDOR_ID, Le32(0x00FFFFFF)},
        {OID_GEN_VENDOR_DESCRIPTION, kVendor},
        {OID_GEN_CURRENT_PACKET_FILTER, Le32(0x208F)},
        {OID_GEN_CURRENT_LOOKAHEAD, Le32(1514)},
        {OID_GEN_DRIVER_VERSION, Le16(0x0500)},
        {OID_GEN_MAXIMUM_TOTAL_SIZE, Le32(1514)},
        {OID_GEN_PROTOCOL_OPTIONS, Le32(0)},
        {OID_GEN_MAC_OPTIONS, Le32(0x0F)},
        {OID_GEN_MEDIA_CONNECT_STATUS, Le32(NdisMediaStateDisconnected)},
        {OID_GEN_MAXIMUM_SEND_PACKETS, Le32(1)},
        {OID_GEN_VENDOR_DRIVER_VERSION, Le32(0x090A)},
        {OID_GEN_PHYSICAL_MEDIUM, Le32(0)},
        {OID_GEN_XMIT_OK, Le32(0)},
        {OID_GEN_RCV_OK, Le32(0)},
        {OID_GEN_XMIT_ERROR, Le32(0)},
        {OID_GEN_RCV_ERROR, Le32(0)},
        {OID_GEN_RCV_NO_BUFFER, Le32(0)},
        {OID_802_3_PERMANENT_ADDRESS, kGuidMac},
        {OID_802_3_CURRENT_ADDRESS, kGuidMac},
        {OID_802_3_MAXIMUM_LIST_SIZE, Le32(32)},
        {OID_802_3_RCV_ERROR_ALIGNMENT, Le32(0)},
        {OID_802_3_XMIT_ONE_COLLISION, Le32(0)},
        {OID_802_3_XMIT_MORE_COLLISIONS, Le32(0)},
        {OID_PNP_CAPABILITIES, Bytes(16, 0)},
        {OID_PNP_QUERY_POWER, Le32(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "OID 0x" << c.oid);
        // The shortest answer in the table has two bytes, so size - 1 below is never zero and
        // cannot wrap.
        const ULONG size = ULONG(c.answer.size());
        // One byte short: the length needed, nothing written.
        OidResult shortOne = machine().QueryOid(adapter_, c.oid, size - 1);
        EXPECT_EQ(shortOne.status, NDIS_STATUS_INVALID_LENGTH);
        EXPECT_TRUE(shortOne.bytes_needed_set);
        EXPECT_EQ(shortOne.bytes_needed, size);
        // A refused query leaves the written count alone and an answered one leaves the needed
        // count alone, so exactly one of the two is set in each result.
        EXPECT_FALSE(shortOne.bytes_written_or_read_set);
        // Exact, and with room to spare: the answer at the start, its length written.
        for (ULONG length : {size, size + 8}) {
            OidResult r = machine().QueryOid(adapter_, c.oid, length);
            EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
            EXPECT_EQ(r.bytes_written_or_read, size);
            EXPECT_FALSE(r.bytes_needed_set);
            // Has to stop the test here, because the comparison below takes size bytes from the
            // data.
            ASSERT_GE(r.data.size(), size);
            EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + size), c.answer);
        }
    }
}

TEST_F(OidRequestsTest, SupportedListHoldsThe34OidsInOrder) {
    // The comparison is exact, so an OID added, removed or moved in the driver's list must be
    // changed here too, together with the counts of 34 and 136 below.
    const std::vector<uint32_t> expected = {
        0x00010102, 0x00010103, 0x00010104, 0x00010105, 0x00010113, 0x00010107, 0x0001010A,
        0x0001010B, 0x0001010D, 0x00010110, 0x00020101, 0x00020102, 0x00020103, 0x00020104,
        0x01010101, 0x01010102, 0x00020105, 0x01020101, 0x01020102, 0x01020103, 0x01010103,
        0x01010104, 0x0001010C, 0x0001010F, 0x0001010E, 0x00010112, 0x00010111, 0x00010108,
        0x00010109, 0x00010106, 0x00010116, 0x00010115, 0x00010114, 0x00010101};
    // 100 bytes would hold 25 whole entries, but the list is not cut to fit: the query is refused
    // and asks for the full 34 * 4 = 136 bytes.
    OidResult small = machine().QueryOid(adapter_, OID_GEN_SUPPORTED_LIST, 100);
    EXPECT_EQ(small.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(small.bytes_needed, 136u);
    OidResult r = machine().QueryOid(adapter_, OID_GEN_SUPPORTED_LIST, 136);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes_written_or_read, 136u);
    std::vector<uint32_t> listed;
    for (size_t i = 0; i < 34; ++i) {
        // Entry i starts at byte 4 * i, the last one at 132.
        listed.push_back(Le32At(r.data, 4 * i));
    }
    EXPECT_EQ(listed, expected);
}

TEST_F(OidRequestsTest, DriverVersionWritesTwoBytesIntoAWord) {
    OidResult r = machine().QueryOid(adapter_, OID_GEN_DRIVER_VERSION, 4);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    // The count is that of the answer and not of the buffer. A caller that offered a word must not
    // take its upper half as part of the version; those two bytes are not checked here.
    EXPECT_EQ(r.bytes_written_or_read, 2u);
    EXPECT_EQ(r.data[0], 0x00);
    EXPECT_EQ(r.data[1], 0x05);
}

TEST_F(OidRequestsTest, UnansweredOidsWriteNothing) {
    // The multicast list is only ever set, though the supported list names it.
    for (NDIS_OID oid : {NDIS_OID(OID_802_3_MULTICAST_LIST), NDIS_OID(OID_PNP_SET_POWER),
                         NDIS_OID(0x00010201), NDIS_OID(0xFFFFFFFF)}) {
        SCOPED_TRACE(oid);
        // 256 bytes are more than the queries above need, so the refusal is about the OID and not
        // about the length.
        OidResult r = machine().QueryOid(adapter_, oid, 256);
        EXPECT_EQ(r.status, NDIS_STATUS_INVALID_OID);
        EXPECT_FALSE(r.bytes_written_or_read_set);
        EXPECT_FALSE(r.bytes_needed_set);
    }
}

TEST_F(OidRequestsTest, CountersFollowTheTraffic) {
    FileHandle handle = OpenDevice();
    // Has to come before the sends, as frames from the system are dropped while the media is
    // disconnected.
    ASSERT_EQ(Control(handle, CtlSetMediaState, Le32(1)).status, STATUS_SUCCESS);
    for (uint8_t i = 0; i < 3; ++i) {
        ASSERT_EQ(SendFrame(adapter_, PlainFrame(60, i)), NDIS_STATUS_SUCCESS);
    }
    // A write on the device is a receive for the system, so it moves the RCV counters. 14 bytes, a
    // bare Ethernet header, is the shortest frame accepted. 13 bytes are refused with an error to
    // the writer and also counted as a receive error, which makes two good and one bad.
    ASSERT_EQ(machine().Write(handle, PlainFrame(60)).status, STATUS_SUCCESS);
    ASSERT_EQ(machine().Write(handle, PlainFrame(14)).status, STATUS_SUCCESS);
    ASSERT_EQ(machine().Write(handle, Bytes(13, 0)).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(QueryWord(adapter_, OID_GEN_XMIT_OK), 3u);
    EXPECT_EQ(QueryWord(adapter_, OID_GEN_XMIT_ERROR), 0u);
    EXPECT_EQ(QueryWord(adapter_, OID_GEN_RCV_OK), 2u);
    EXPECT_EQ(QueryWord(adapter_, OID_GEN_RCV_ERROR), 1u);
    EXPECT_EQ(QueryWord(adapter_, OID_GEN_MEDIA_CONNECT_STATUS), uint32_t(NdisMediaStateConnected));
}

// One set request and what it must give back. A length of 0 means the field was written as zero,
// which is not the same as left alone: an unknown OID writes both fields as 0, while a lookahead
// out of range writes neither.
struct SetCase {
    const char* what;
    NDIS_OID oid;
    Bytes data;
    NDIS_STATUS status;
    std::optional<ULONG> bytesRead;    // nullopt: not written
    std::optional<ULONG> bytesNeeded;  // nullopt: not written
};

void ExpectSet(Machine& machine, AdapterId adapter, const SetCase& c) {
    SCOPED_TRACE(c.what);
    OidResult r = machine.SetOid(adapter, c.oid, c.data);
    EXPECT_EQ(r.status, c.status);
    // Whether the field was written is checked for each case; its value only where one is
    // expected, as an empty optional has nothing to compare with.
    EXPECT_EQ(r.bytes_written_or_read_set, c.bytesRead.has_value());
    if (c.bytesRead) {
        EXPECT_EQ(r.bytes_written_or_read, *c.bytesRead);
    }
    EXPECT_EQ(r.bytes_needed_set, c.bytesNeeded.has_value());
    if (c.bytesNeeded) {
        EXPECT_EQ(r.bytes_needed, *c.bytesNeeded);
    }
}

TEST_F(OidRequestsTest, SettingsCheckTheirLengthAndValue) {
    // A lookahead is valid from 1 to 1514. The two refused values come before the accepted ones,
    // and the row with 100 passes eight bytes to show that only the first four are read. The OIDs
    // without an effect accept data of any length used here, even none, and report 0 bytes read. A
    // query-only OID is refused in the same way as an unknown one.
    const SetCase cases[] = {
        {"filter, short", OID_GEN_CURRENT_PACKET_FILTER, Bytes(3, 0), NDIS_STATUS_INVALID_LENGTH,
         std::nullopt, 4},
        {"filter", OID_GEN_CURRENT_PACKET_FILTER, Le32(1), NDIS_STATUS_SUCCESS, 4, 4},
        {"lookahead, short", OID_GEN_CURRENT_LOOKAHEAD, Bytes(2, 0), NDIS_STATUS_INVALID_LENGTH,
         std::nullopt, 4},
        {"lookahead 0", OID_GEN_CURRENT_LOOKAHEAD, Le32(0), NDIS_STATUS_INVALID_DATA, std::nullopt,
         std::nullopt},
        {"lookahead 1515", OID_GEN_CURRENT_LOOKAHEAD, Le32(1515), NDIS_STATUS_INVALID_DATA,
         std::nullopt, std::nullopt},
        {"lookahead 1514", OID_GEN_CURRENT_LOOKAHEAD, Le32(1514), NDIS_STATUS_SUCCESS, 4,
         std::nullopt},
        {"lookahead 100", OID_GEN_CURRENT_LOOKAHEAD, Concat({Le32(100), Le32(7)}),
         NDIS_STATUS_SUCCESS, 4, std::nullopt},
        {"network addresses", OID_GEN_NETWORK_LAYER_ADDRESSES, Bytes(40, 0xEE), NDIS_STATUS_SUCCESS,
         0, 0},
        {"transport header offset", OID_GEN_TRANSPORT_HEADER_OFFSET, {}, NDIS_STATUS_SUCCESS, 0, 0},
        {"add wake-up pattern", OID_PNP_ADD_WAKE_UP_PATTERN, Bytes(8, 1), NDIS_STATUS_SUCCESS, 0,
         0},
        {"remove wake-up pattern", OID_PNP_REMOVE_WAKE_UP_PATTERN, Bytes(8, 1), NDIS_STATUS_SUCCESS,
         0, 0},
        {"a query-only OID", OID_GEN_MAXIMUM_FRAME_SIZE, Le32(1500), NDIS_STATUS_INVALID_OID, 0, 0},
        {"unknown", 0x7777, Le32(1), NDIS_STATUS_INVALID_OID, 0, 0},
    };
    for (const SetCase& c : cases) {
        ExpectSet(machine(), adapter_, c);
    }
    // The last accepted lookahead stands; the refused ones changed nothing; the filter is
    // accepted but not kept.
    EXPECT_EQ(QueryWord(adapter_, OID_GEN_CURRENT_LOOKAHEAD), 100u);
    EXPECT_EQ(QueryWord(adapter_, OID_GEN_CURRENT_PACKET_FILTER), 0x208Fu);
}

TEST_F(OidRequestsTest, MulticastListIsWholeAddressesUpTo32) {
    // An address takes 6 bytes, so 31 bytes are no whole number of them. 33 addresses are 198
    // bytes, and the needed length then names the limit of 32 * 6 = 192; in the other rows it is
    // 6. Each list replaces the one before: 32 addresses are accepted after 5, which would not fit
    // if lists added up. An empty list is valid. The stored addresses themselves are not checked,
    // since the driver answers no query for them.
    const SetCase cases[] = {
        {"5 addresses", OID_802_3_MULTICAST_LIST, Bytes(30, 0x01), NDIS_STATUS_SUCCESS, 30, 6},
        {"31 bytes", OID_802_3_MULTICAST_LIST, Bytes(31, 0x01), NDIS_STATUS_INVALID_LENGTH, 31, 6},
        {"33 addresses", OID_802_3_MULTICAST_LIST, Bytes(198, 0x01), NDIS_STATUS_MULTICAST_FULL,
         198, 192},
        {"32 addresses", OID_802_3_MULTICAST_LIST, Bytes(192, 0x01), NDIS_STATUS_SUCCESS, 192, 6},
        {"1 address", OID_802_3_MULTICAST_LIST, Bytes(6, 0x01), NDIS_STATUS_SUCCESS, 6, 6},
        {"empty", OID_802_3_MULTICAST_LIST, {}, NDIS_STATUS_SUCCESS, 0, 6},
    };
    for (const SetCase& c : cases) {
        ExpectSet(machine(), adapter_, c);
    }
}

TEST_F(OidRequestsTest, PowerStateSetsTheLetterAndActiveBySignedValue) {
    FileHandle handle = OpenDevice();
    struct Case {
        uint32_t state;
        const char* word;
    };
    // The digit is the state minus one for 1 to 4, and a question mark for anything else. Activity
    // is decided apart from it, by the signed value being at most 1: 0xFFFFFFFF is -1 and leaves
    // the adapter active, 0x7FFFFFFF is large and positive and makes it inactive. Compared as
    // unsigned, 0xFFFFFFFF and 0x80000000 would come out inactive.
    const Case cases[] = {
        {4, "aT3c"}, {1, "AT0c"},          {2, "aT1c"},          {3, "aT2c"},          {0, "AT?c"},
        {5, "aT?c"}, {0xFFFFFFFF, "AT?c"}, {0x80000000, "AT?c"}, {0x7FFFFFFF, "aT?c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // States outside 1 to 4 are accepted too: the request succeeds with 4 bytes read for each
        // row.
        ExpectSet(machine(), adapter_,
                  {"power", OID_PNP_SET_POWER, Le32(c.state), NDIS_STATUS_SUCCESS, 4, 0});
        EXPECT_EQ(StateOf(StatusText(handle)), c.word);
    }
    // A short request changes neither the letter nor the activity.
    ExpectSet(machine(), adapter_,
              {"power, short", OID_PNP_SET_POWER, Bytes(2, 1), NDIS_STATUS_INVALID_LENGTH, 0, 4});
    // Still the word left by the table's last row. The short request starts with a byte of 1, so a
    // driver that used it anyway might show up here as active.
    EXPECT_EQ(StateOf(StatusText(handle)), "aT?c");
    // While inactive the device refuses reads and writes.
    Completion write = machine().Write(handle, PlainFrame(60));
    EXPECT_EQ(write.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(SiteOf(StatusText(handle)), long(kSiteWriteInactive));
    // State 1 makes the adapter active again, and the handle that was refused a moment ago can
    // write without being reopened.
    ExpectSet(machine(), adapter_,
              {"power D0", OID_PNP_SET_POWER, Le32(1), NDIS_STATUS_SUCCESS, 4, 0});
    EXPECT_EQ(machine().Write(handle, PlainFrame(60)).status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace qev::test
