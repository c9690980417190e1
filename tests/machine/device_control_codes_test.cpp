// The nine control codes: the length each tests, what it returns, the site a refusal records,
// and the settings' effects that the process can see.
#include "tests/machine/device_test_support.h"

namespace qev::test {
namespace {

// Sends control codes through one open handle and checks the status, the byte count and the site
// that the driver records for a refusal. Site() reads that record back out of the status text,
// which is itself one of the codes under test; reading it leaves the record in place. Effects on
// the data path are seen through IndicatedLengthOfWrite(), which tells routed mode from plain
// Ethernet by the size of what the system receives. The adapter and handle live for a whole test,
// so settings made by one request carry over to the next.
class DeviceControlCodesTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // An MTU set explicitly, so that the MTU rows compare against a value the test chose:
        // 1400, returned as four little-endian bytes.
        adapter_ = StartAdapter({{"MTU", RegistryValue::Integer(1400)}});
        handle_ = OpenDevice();
    }
    long Site() { return SiteOf(StatusText(handle_)); }
    // Writes a bare 20-byte IPv4 header (0x45: version 4, five words of header) and returns the
    // length the system received. Without routed mode the bytes pass as they are, 20; in routed
    // mode the driver puts a 14-byte Ethernet header before them, 34. Returns 0 unless exactly one
    // frame arrived.
    size_t IndicatedLengthOfWrite() {
        Bytes packet(20, 0);
        packet[0] = 0x45;
        // Drops frames left from earlier writes, which would otherwise be counted with this one.
        machine().TakeReceived(adapter_);
        EXPECT_EQ(machine().Write(handle_, packet).status, STATUS_SUCCESS);
        std::vector<ReceivedFrame> received = machine().TakeReceived(adapter_);
        return received.size() == 1 ? received[0].Frame().size() : 0;
    }

    AdapterId adapter_ = 0;
    FileHandle handle_ = 0;
};

TEST_F(DeviceControlCodesTest, EachCodeTestsItsLength) {
    const Bytes dhcpServer =
        Concat({Ip("10.5.0.2"), Ip("255.255.255.0"), Ip("10.5.0.1"), Le32(3600)});
    const Bytes pointToPoint = Concat({Ip("10.6.0.2"), Ip("10.6.0.1")});
    const Bytes subnet = Concat({Ip("10.7.0.2"), Ip("10.7.0.0"), Ip("255.255.255.0")});
    // Makes an input of exactly n bytes: a longer one is cut, a shorter one padded with 0xAA. For
    // the 8-byte point-to-point input, 7 loses the last byte and 12 gains four bytes of padding,
    // which the driver must ignore.
    auto take = [](const Bytes& bytes, size_t n) {
        Bytes out(bytes.begin(), bytes.begin() + long(std::min(n, bytes.size())));
        out.resize(n, 0xAA);
        return out;
    };
    struct Case {
        const char* what;
        ULONG code;
        Bytes input;
        ULONG output;
        NTSTATUS status;
        // The byte count of the completion. Codes that return data give the bytes written, at most
        // the size of their answer even for a larger buffer; the setting codes give 1 on success;
        // refusals give 0.
        ULONG_PTR information;
        long site;       // 0: the record is left as it was
        Bytes returned;  // checked when not empty
    };
    const Bytes mtu = Le32(1400);
    const Bytes version = Concat({Le32(9), Le32(10), Le32(0)});
    // The order of the rows matters, since they share one adapter. Options are refused until a
    // DHCP server is set, so that row stands before the server's, and a short server input must
    // not count as setting one. After it, the same code is refused only for its length: 256 bytes
    // pass and 257 do not. The 11-byte status text is a cut one: ten characters and the
    // terminating null, reported as an overflow together with the bytes that did fit.
    const Case cases[] = {
        {"MAC, short", CtlGetMacAddress, {}, 5, STATUS_BUFFER_TOO_SMALL, 0, 1932, {}},
        {"MAC", CtlGetMacAddress, {}, 6, STATUS_SUCCESS, 6, 0, kGuidMac},
        {"MAC, long", CtlGetMacAddress, Bytes(3, 1), 16, STATUS_SUCCESS, 6, 0, kGuidMac},
        {"version, short", CtlGetVersion, {}, 11, STATUS_BUFFER_TOO_SMALL, 0, 1957, {}},
        {"version", CtlGetVersion, {}, 12, STATUS_SUCCESS, 12, 0, version},
        {"version, long", CtlGetVersion, {}, 32, STATUS_SUCCESS, 12, 0, version},
        {"MTU, short", CtlGetMtu, {}, 3, STATUS_BUFFER_TOO_SMALL, 0, 1975, {}},
        {"MTU", CtlGetMtu, {}, 4, STATUS_SUCCESS, 4, 0, mtu},
        {"MTU, long", CtlGetMtu, {}, 8, STATUS_SUCCESS, 4, 0, mtu},
        {"text, none", CtlGetStatusText, {}, 0, STATUS_INVALID_PARAMETER, 0, 0, {}},
        {"text, short",
         CtlGetStatusText,
         {},
         11,
         STATUS_BUFFER_OVERFLOW,
         11,
         0,
         Bytes({'S', 't', 'a', 't', 'e', '=', 'A', 'T', '?', 'c', 0})},
        {"text", CtlGetStatusText, {}, 128, STATUS_SUCCESS, 128, 0, {}},
        {"point-to-point, short",
         CtlSetPointToPoint,
         take(pointToPoint, 7),
         0,
         STATUS_INVALID_PARAMETER,
         0,
         2136,
         {}},
        {"point-to-point", CtlSetPointToPoint, pointToPoint, 0, STATUS_SUCCESS, 1, 0, {}},
        {"point-to-point, long",
         CtlSetPointToPoint,
         take(pointToPoint, 12),
         4,
         STATUS_SUCCESS,
         1,
         0,
         {}},
        {"media, short", CtlSetMediaState, Bytes(3, 1), 0, STATUS_INVALID_PARAMETER, 0, 2154, {}},
        {"media", CtlSetMediaState, Le32(1), 0, STATUS_SUCCESS, 1, 0, {}},
        {"media, long", CtlSetMediaState, Bytes(8, 0), 4, STATUS_SUCCESS, 1, 0, {}},
        {"options before the server",
         CtlSetDhcpOptions,
         Bytes(4, 0),
         0,
         STATUS_INVALID_PARAMETER,
         0,
         2220,
         {}},
        {"DHCP server, short",
         CtlSetDhcpServer,
         take(dhcpServer, 15),
         0,
         STATUS_INVALID_PARAMETER,
         0,
         2194,
         {}},
        {"DHCP server", CtlSetDhcpServer, dhcpServer, 0, STATUS_SUCCESS, 1, 0, {}},
        {"DHCP server, long", CtlSetDhcpServer, take(dhcpServer, 20), 4, STATUS_SUCCESS, 1, 0, {}},
        {"options, 257 bytes",
         CtlSetDhcpOptions,
         Bytes(257, 0),
         0,
         STATUS_INVALID_PARAMETER,
         0,
         2220,
         {}},
        {"options, 256 bytes", CtlSetDhcpOptions, Bytes(256, 0), 0, STATUS_SUCCESS, 1, 0, {}},
        {"options, none", CtlSetDhcpOptions, {}, 0, STATUS_SUCCESS, 1, 0, {}},
        {"options, with an output buffer",
         CtlSetDhcpOptions,
         Bytes(3, 0),
         4,
         STATUS_SUCCESS,
         1,
         0,
         {}},
        {"subnet, short", CtlSetSubnet, take(subnet, 11), 0, STATUS_INVALID_PARAMETER, 0, 2097, {}},
        {"subnet", CtlSetSubnet, subnet, 0, STATUS_SUCCESS, 1, 0, {}},
        {"subnet, long", CtlSetSubnet, take(subnet, 16), 4, STATUS_SUCCESS, 1, 0, {}},
        {"undefined 0x00220020",
         0x00220020,
         Bytes(16, 0),
         16,
         STATUS_INVALID_PARAMETER,
         0,
         2229,
         {}},
        {"undefined 0x00220005", 0x00220005, {}, 16, STATUS_INVALID_PARAMETER, 0, 2229, {}},
        {"undefined 0x00220000", 0x00220000, {}, 16, STATUS_INVALID_PARAMETER, 0, 2229, {}},
        {"undefined 0x0022002C", 0x0022002C, {}, 16, STATUS_INVALID_PARAMETER, 0, 2229, {}},
        {"undefined 0x00120004", 0x00120004, {}, 16, STATUS_INVALID_PARAMETER, 0, 2229, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A marker site, so that a code that records nothing is told from one that records.
        const bool macMarker = c.site != long(kSiteGetMacAddressTooSmall);
        // A zero-length output is too small for either code, so this request is sure to fail and
        // leave its own site in the record. The MTU code takes over for rows that expect the MAC
        // site, where a MAC marker could not be told from the result.
        Control(handle_, macMarker ? CtlGetMacAddress : CtlGetMtu, {}, 0);
        const long previous = macMarker ? kSiteGetMacAddressTooSmall : kSiteGetMtuTooSmall;
        // Proves that the marker is in place before the request under test; without it, an
        // unchanged record below would show nothing.
        ASSERT_EQ(Site(), previous);
        Completion r = Control(handle_, c.code, c.input, c.output);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.information, c.information);
        EXPECT_EQ(r.boost, IO_NO_INCREMENT);
        if (!c.returned.empty()) {
            ASSERT_GE(r.data.size(), c.returned.size());
            EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + long(c.returned.size())), c.returned);
        }
        // A zero site means that the marker must have survived the request.
        EXPECT_EQ(Site(), c.site != 0 ? c.site : previous);
    }
}

// Lengths stated without a system buffer behind them: the request fails as an invalid parameter
// at the code's length site and changes nothing; with no length there is no buffer to miss.
TEST_F(DeviceControlCodesTest, StatedLengthsWithoutABufferAreRefused) {
    struct Case {
        const char* what;
        ULONG code;
        // A size rather than bytes, because it is only stated to the driver: the request carries
        // the length but no buffer.
        size_t input;
        ULONG output;
        NTSTATUS status;
        long site;
    };
    // Nonzero lengths in the direction a code uses are refused as invalid parameters. The row with
    // input only differs: the MAC code looks at the output length, finds 0 and answers that the
    // buffer is too small, just as it does for an ordinary short request.
    const Case cases[] = {
        {"MAC", CtlGetMacAddress, 0, 6, STATUS_INVALID_PARAMETER, 1932},
        {"MAC, one byte", CtlGetMacAddress, 0, 1, STATUS_INVALID_PARAMETER, 1932},
        {"MAC, input only", CtlGetMacAddress, 8, 0, STATUS_BUFFER_TOO_SMALL, 1932},
        {"version", CtlGetVersion, 0, 12, STATUS_INVALID_PARAMETER, 1957},
        {"MTU", CtlGetMtu, 0, 4, STATUS_INVALID_PARAMETER, 1975},
        {"point-to-point", CtlSetPointToPoint, 8, 0, STATUS_INVALID_PARAMETER, 2136},
        {"point-to-point, output too", CtlSetPointToPoint, 8, 4, STATUS_INVALID_PARAMETER, 2136},
        {"media", CtlSetMediaState, 4, 0, STATUS_INVALID_PARAMETER, 2154},
        {"DHCP server", CtlSetDhcpServer, 16, 0, STATUS_INVALID_PARAMETER, 2194},
        {"subnet", CtlSetSubnet, 12, 0, STATUS_INVALID_PARAMETER, 2097},
    };
    BufferOptions noBuffer;
    noBuffer.no_buffer = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Connects the media anew in each round and counts the indications after that, so that the
        // count compared below covers the refused request alone.
        ASSERT_EQ(Control(handle_, CtlSetMediaState, Le32(1)).status, STATUS_SUCCESS);
        size_t indications = machine().StatusIndications(adapter_).size();
        Completion r =
            machine().DeviceControl(handle_, c.code, Bytes(c.input, 0x0A), c.output, noBuffer);
        EXPECT_TRUE(r.completed);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.information, 0u);
        EXPECT_EQ(Site(), c.site);
        // Nothing changed: the media is still connected and writes are still Ethernet frames.
        EXPECT_EQ(machine().StatusIndications(adapter_).size(), indications);
        EXPECT_EQ(QueryWord(adapter_, OID_GEN_MEDIA_CONNECT_STATUS),
                  uint32_t(NdisMediaStateConnected));
        // 20 bytes mean that neither a refused point-to-point nor a refused subnet request
        // switched routed mode on.
        EXPECT_EQ(IndicatedLengthOfWrite(), 20u);
    }
    // The options, with no buffer, stand for an empty list as before.
    ASSERT_EQ(Control(handle_, CtlSetDhcpServer,
                      Concat({Ip("10.5.0.2"), Ip("255.255.255.0"), Ip("10.5.0.1"), Le32(60)}))
                  .status,
              STATUS_SUCCESS);
    // The server had to be set first: without one, the options code refuses even an acceptable
    // length, and this success would be out of reach.
    EXPECT_EQ(machine().DeviceControl(handle_, CtlSetDhcpOptions, Bytes(8, 0), 0, noBuffer).status,
              STATUS_SUCCESS);
}

// A refused subnet is not without effect: it also ends a routed mode that an earlier request had
// set up. Point-to-point mode comes first here, to give the refusal something to turn off.
TEST_F(DeviceControlCodesTest, RefusedSubnetTurnsRoutedModeOff) {
    ASSERT_EQ(Control(handle_, CtlSetPointToPoint, Concat({Ip("10.3.0.2"), Ip("10.3.0.1")})).status,
              STATUS_SUCCESS);
    ASSERT_EQ(IndicatedLengthOfWrite(), 34u) << "routed mode frames the packet";

    Completion refused = Control(handle_, CtlSetSubnet,
                                 Concat({Ip("10.3.0.2"), Ip("10.3.0.1"), Ip("255.255.255.0")}));
    EXPECT_EQ(refused.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(refused.information, 0u);
    EXPECT_EQ(Site(), long(kSiteSubnetOutsideMask));
    EXPECT_EQ(IndicatedLengthOfWrite(), 20u) << "routed mode is off after a refused subnet";

    Completion accepted = Control(handle_, CtlSetSubnet,
                                  Concat({Ip("10.3.0.2"), Ip("10.3.0.0"), Ip("255.255.255.0")}));
    EXPECT_EQ(accepted.status, STATUS_SUCCESS);
    EXPECT_EQ(accepted.information, 1u);
    EXPECT_EQ(IndicatedLengthOfWrite(), 34u);
}

TEST_F(DeviceControlCodesTest, ShortMediaInputLeavesTheMediaAlone) {
    ASSERT_EQ(Control(handle_, CtlSetMediaState, Le32(1)).status, STATUS_SUCCESS);
    size_t indications = machine().StatusIndications(adapter_).size();
    // Three zero bytes, one short of a state. Zeros are chosen because they differ from the
    // connected state, so a driver that used them would change the media and indicate it.
    EXPECT_EQ(Control(handle_, CtlSetMediaState, {0, 0, 0}).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(machine().StatusIndications(adapter_).size(), indications);
    EXPECT_EQ(QueryWord(adapter_, OID_GEN_MEDIA_CONNECT_STATUS), uint32_t(NdisMediaStateConnected));
}

}  // namespace
}  // namespace qev::test
