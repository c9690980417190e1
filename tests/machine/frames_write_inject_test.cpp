// Frames from the process to the system (writes), frames the driver builds itself (injection),
// and the mode filters that decide what of the system's traffic the process sees.
#include <cctype>
#include <chrono>
#include <functional>

#include "tests/machine/frames_fixture.h"

namespace qev::test {
namespace {

using namespace std::chrono_literals;

// Drives one adapter from both sides and checks what comes out at the other. Writes through
// handle_ must turn up in the adapter's received list with the right header, body, status and
// counters. ARP and neighbour questions sent by the system are answered through a queue that a DPC
// drains, so those tests look at the received list after calling RunQueuedDpcs. The parameterized
// filter test sends one frame per mode and checks three outlets together: the process's read, the
// answers to the system and the transmit counter. Modes are set by control requests on handle_
// before any traffic.
const Bytes kInboundV4 = Hex("00FF0A1B2C3D 00FF0B1B2C3D 0800");
const Bytes kInboundV6 = Hex("00FF0A1B2C3D 00FF0B1B2C3D 86DD");

// The length must be at least 1, because the first byte is written unconditionally. In routed mode
// the high nibble of that byte picks the EtherType of the indicated header; the 0x11 filler has no
// meaning.
Bytes Packet(size_t length, uint8_t first) {
    Bytes packet(length, 0x11);
    packet[0] = first;
    return packet;
}

TEST_F(FramePathTest, WritesAreIndicatedWholeInBothModes) {
    struct Case {
        const char* what;
        bool routed;
        Bytes data;
        NTSTATUS status;
        ULONG site;    // 0: none expected
        Bytes header;  // the indicated header; empty: the first 14 bytes written
    };
    // The sizes sit on both sides of each minimum: 13 against 14 for an Ethernet header, 19
    // against 20 for an IPv4 header. Only nibble 6 among those tried gives the 86DD header; 4, 0
    // and F all give 0800, so an unknown version is passed on as IPv4 and not rejected.
    const Case cases[] = {
        {"ethernet 14", false, Packet(14, 0xAA), STATUS_SUCCESS, 0, {}},
        {"ethernet 13", false, Packet(13, 0xAA), STATUS_BUFFER_TOO_SMALL, kSiteWriteTooShort, {}},
        {"ethernet 1514", false, Packet(1514, 0xAA), STATUS_SUCCESS, 0, {}},
        {"ethernet 65535", false, Packet(65535, 0xAA), STATUS_SUCCESS, 0, {}},
        {"routed 19", true, Packet(19, 0x45), STATUS_BUFFER_TOO_SMALL, kSiteWriteTooShort, {}},
        {"routed v4", true, Packet(20, 0x45), STATUS_SUCCESS, 0, kInboundV4},
        {"routed v6", true, Packet(40, 0x60), STATUS_SUCCESS, 0, kInboundV6},
        {"routed nibble 0", true, Packet(20, 0x00), STATUS_SUCCESS, 0, kInboundV4},
        {"routed nibble F", true, Packet(20, 0xF0), STATUS_SUCCESS, 0, kInboundV4},
    };
    uint32_t ok = 0, errors = 0;
    for (const Case& c : cases) {
        // Each write runs on a fresh open: routed mode is set per case.
        machine().Close(handle_);
        // The new handle goes into the fixture's member because Control works through it without
        // being given one.
        handle_ = OpenDevice();
        if (c.routed) {
            ASSERT_EQ(Control(CtlSetPointToPoint, {10, 0, 0, 1, 10, 0, 0, 2}).status,
                      STATUS_SUCCESS);
        }
        // Empties the received list first, so that the size check below counts this write alone.
        machine().TakeReceived(adapter_);
        Completion write = machine().Write(handle_, c.data);
        EXPECT_EQ(write.status, c.status) << c.what;
        EXPECT_EQ(write.boost, IO_NO_INCREMENT);
        if (c.site != 0) {
            EXPECT_TRUE(ShowsSite(c.site)) << c.what;
        }
        std::vector<ReceivedFrame> received = machine().TakeReceived(adapter_);
        if (c.status != STATUS_SUCCESS) {
            ++errors;
            EXPECT_EQ(write.information, 0u);
            EXPECT_TRUE(received.empty()) << c.what;
            continue;
        }
        ++ok;
        EXPECT_EQ(write.information, c.data.size()) << c.what;
        ASSERT_EQ(received.size(), 1u) << c.what;
        const ReceivedFrame& r = received[0];
        EXPECT_TRUE(r.completed);
        // An Ethernet write loses its 14 header bytes, which travel separately, while a routed
        // write is all body. The 14-byte case therefore expects an empty body and a packet size of
        // 0, and the 65535-byte one a body of 65521.
        Bytes body = c.routed ? c.data : Bytes(c.data.begin() + 14, c.data.end());
        EXPECT_EQ(r.header,
                  c.header.empty() ? Bytes(c.data.begin(), c.data.begin() + 14) : c.header)
            << c.what;
        // Lookahead equal to the whole body means that the frame is handed over in one piece, with
        // nothing left to fetch later.
        EXPECT_EQ(r.lookahead, body) << c.what;
        EXPECT_EQ(r.packet_size, body.size()) << c.what;
    }
    // The totals cover the whole table, 7 successes and 2 errors, so the counters must survive the
    // close and reopen between cases.
    EXPECT_EQ(Counter(OID_GEN_RCV_OK), ok);
    EXPECT_EQ(Counter(OID_GEN_RCV_ERROR), errors);
}

TEST_F(FramePathTest, WriteIsIndicatedWithTheMediaDisconnected) {
    // The payload is a 32-bit value, low byte first; 0 means disconnected. The link state must not
    // hold back writes.
    ASSERT_EQ(Control(CtlSetMediaState, {0, 0, 0, 0}).status, STATUS_SUCCESS);
    EXPECT_EQ(machine().Write(handle_, TestFrame(60)).status, STATUS_SUCCESS);
    EXPECT_EQ(machine().Received(adapter_).size(), 1u);
}

// The order of the cases matters, since they share one open and nothing is undone between them.
// Routed mode stays on once set, so the plain Ethernet cases come before it, and the power-down
// comes last because it would fail the others.
TEST_F(FramePathTest, WritesThatFail) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        BufferOptions options;
        bool routed;
        NTSTATUS status;
        ULONG site;
    };
    BufferOptions none, unmappable;
    none.no_buffer = true;
    unmappable.unmappable = true;
    // Arms a single fault, which the write straight after it uses up; the next case starts without
    // one.
    auto fault = [this] { machine().Faults().FaultIndications(1); };
    // The value 4 is NdisDeviceStateD3, stored low byte first. The adapter stays there until the
    // end of the test.
    auto powerDown = [this] { machine().SetOid(adapter_, OID_PNP_SET_POWER, {4, 0, 0, 0}); };
    const Case cases[] = {
        {"no buffer", [] {}, none, false, STATUS_INVALID_PARAMETER, kSiteWriteNoBuffer},
        {"unmappable", [] {}, unmappable, false, STATUS_INSUFFICIENT_RESOURCES,
         kSiteWriteUnmappable},
        {"ethernet fault", fault, {}, false, STATUS_UNSUCCESSFUL, kSiteWriteEthernetFault},
        {"routed fault", fault, {}, true, STATUS_UNSUCCESSFUL, kSiteWriteRoutedFault},
        {"inactive", powerDown, {}, false, STATUS_UNSUCCESSFUL, kSiteWriteInactive},
    };
    uint32_t errors = 0;
    for (const Case& c : cases) {
        if (c.routed) {
            ASSERT_EQ(Control(CtlSetPointToPoint, {10, 0, 0, 1, 10, 0, 0, 2}).status,
                      STATUS_SUCCESS);
        }
        c.arrange();
        // Sixty bytes starting with 0x45 pass the length checks of both modes, so each case fails
        // for its own reason and not for its size.
        Completion write = machine().Write(handle_, Packet(60, 0x45), c.options);
        EXPECT_EQ(write.status, c.status) << c.what;
        EXPECT_EQ(write.information, 0u) << c.what;
        EXPECT_TRUE(ShowsSite(c.site)) << c.what;
        // Checked inside the loop so that each failure must add exactly one; a total at the end
        // could hide one case counting twice and another not at all.
        EXPECT_EQ(Counter(OID_GEN_RCV_ERROR), ++errors) << c.what;
    }
    // A zero-length write carries no buffer at all.
    EXPECT_EQ(machine().Write(handle_, {}).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Counter(OID_GEN_RCV_OK), 0u);
}

// The routed subnet 10.3.0.0/24 with the system at 10.3.0.2: every address there is answered.
class InjectionTest : public FramePathTest {
  protected:
    void SetUp() override {
        FramePathTest::SetUp();
        // Three IPv4 values in network byte order: the system's address, the subnet and its mask.
        // The base SetUp has to run first, because the request goes through the handle it
        // provides.
        ASSERT_EQ(Control(CtlSetSubnet, {10, 3, 0, 2, 10, 3, 0, 0, 255, 255, 255, 0}).status,
                  STATUS_SUCCESS);
    }
    // The returned status is that of the send alone. It is a success even when the answer is
    // dropped, so callers must look at the received list to learn whether one was made.
    NDIS_STATUS AskFor(uint8_t last) {
        return Send(ArpRequest(kAdapterMac, Ip4("10.3.0.2"), Ipv4Address{10, 3, 0, last}));
    }
};

TEST_F(InjectionTest, AnswersAreIndicatedByTheDpcInOrder) {
    for (uint8_t last : {9, 10, 11}) {
        ASSERT_EQ(AskFor(last), NDIS_STATUS_SUCCESS);
    }
    EXPECT_TRUE(machine().Received(adapter_).empty());  // nothing from inside the send
    // Three answers share one queued DPC, and the single run below must drain them all.
    EXPECT_EQ(machine().QueuedDpcs(), 1u);
    EXPECT_EQ(machine().RunQueuedDpcs(), 1u);
    std::vector<ReceivedFrame> received = machine().TakeReceived(adapter_);
    ASSERT_EQ(received.size(), 3u);
    uint8_t expected = 9;
    for (const ReceivedFrame& r : received) {
        EXPECT_EQ(r.header.size(), 14u);
        EXPECT_EQ(r.lookahead.size(), 28u);
        EXPECT_EQ(r.packet_size, 28u);
        ArpView view;
        ASSERT_EQ(ParseArpFrame(r.Frame(), &view), "");
        // The sender address of an answer is the address that was asked for, so counting up from 9
        // proves both the matching and the first-in, first-out order.
        EXPECT_EQ(view.arp.senderIp, (Ipv4Address{10, 3, 0, expected++}));
    }
    std::string text = StatusText();
    // The fields are the current depth, the highest depth reached and the limit. The middle one is
    // not a running total: the power-cycle test below still expects 1 after several answers taken
    // one at a time.
    EXPECT_NE(text.find("InjQ=[0,3,16]"), std::string::npos) << text;
    EXPECT_FALSE(machine().Read(handle_, 1514, {}, 0ms).completed);  // the process saw none
    EXPECT_EQ(machine().PoolOf(Tag("QEVI")).live_blocks, 0);
}

TEST_F(InjectionTest, SeventeenthAnswerIsDroppedSilently) {
    for (uint8_t last = 1; last <= 17; ++last) {
        ASSERT_EQ(AskFor(uint8_t(last + 10)), NDIS_STATUS_SUCCESS);
    }
    // Each waiting answer owns one block under this tag, which makes the block count a second view
    // of the queue depth.
    EXPECT_EQ(machine().PoolOf(Tag("QEVI")).live_blocks, 16);
    EXPECT_EQ(machine().QueuedDpcs(), 1u);
    machine().RunQueuedDpcs();
    std::vector<ReceivedFrame> received = machine().TakeReceived(adapter_);
    ASSERT_EQ(received.size(), 16u);
    // Byte 31 is the last octet of the ARP sender address: 14 bytes of Ethernet header, then 14
    // bytes of ARP fields, then the address in bytes 28 to 31.
    EXPECT_EQ(received.back().Frame()[31], 26);  // the 16th asked for 10.3.0.26
    EXPECT_EQ(machine().PoolOf(Tag("QEVI")).live_blocks, 0);
}

TEST_F(InjectionTest, FaultingIndicationIsRecordedAndDrainingGoesOn) {
    ASSERT_EQ(AskFor(9), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(AskFor(10), NDIS_STATUS_SUCCESS);
    // The fault hits the first indication, so the answer for .9 is lost and the one for .10 must
    // still arrive. The block of the lost answer has to be freed as well, which the last check
    // covers.
    machine().Faults().FaultIndications(1);
    machine().RunQueuedDpcs();
    std::vector<ReceivedFrame> received = machine().TakeReceived(adapter_);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].Frame()[31], 10);
    EXPECT_TRUE(ShowsSite(kSiteInjectIndicationFault));
    EXPECT_EQ(machine().PoolOf(Tag("QEVI")).live_blocks, 0);
}

// A power-down loses the answers still waiting, as a card's receive ring loses its frames: none
// stays in the queue over the power cycle to come out late, behind some later answer. An answer
// whose DPC runs once the adapter is back is indicated as usual.
TEST_F(InjectionTest, NoAnswerWaitsInTheQueueOverAPowerCycle) {
    struct Case {
        const char* name;
        bool dpcWhilePoweredDown;
        size_t answersAfterPowerUp;
    };
    const Case cases[] = {
        {"the DPC runs while powered down", true, 0},
        {"the DPC runs after the return to D0", false, 1},
    };
    // Power states as 32-bit values, low byte first: 4 is D3 and 1 is D0.
    const Bytes d3 = {4, 0, 0, 0}, d0 = {1, 0, 0, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(AskFor(9), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(machine().SetOid(adapter_, OID_PNP_SET_POWER, d3).status, NDIS_STATUS_SUCCESS);
        if (c.dpcWhilePoweredDown) {
            // The DPC still runs in D3 and must discard the answer without indicating it.
            EXPECT_EQ(machine().RunQueuedDpcs(), 1u);
            EXPECT_TRUE(machine().Received(adapter_).empty()) << "indicated while powered down";
        }
        ASSERT_EQ(machine().SetOid(adapter_, OID_PNP_SET_POWER, d0).status, NDIS_STATUS_SUCCESS);
        // In the first case the queue is already empty and this must bring out nothing; in the
        // second the DPC queued before the power-down runs only now and delivers its one answer.
        machine().RunQueuedDpcs();
        EXPECT_EQ(machine().TakeReceived(adapter_).size(), c.answersAfterPowerUp);
        std::string text = StatusText();
        EXPECT_NE(text.find("InjQ=[0,1,16]"), std::string::npos) << text;
        EXPECT_EQ(machine().PoolOf(Tag("QEVI")).live_blocks, 0);

        // The next question gets its own answer, alone.
        ASSERT_EQ(AskFor(10), NDIS_STATUS_SUCCESS);
        machine().RunQueuedDpcs();
        std::vector<ReceivedFrame> received = machine().TakeReceived(adapter_);
        ASSERT_EQ(received.size(), 1u);
        ArpView view;
        ASSERT_EQ(ParseArpFrame(received[0].Frame(), &view), "");
        EXPECT_EQ(view.arp.senderIp, (Ipv4Address{10, 3, 0, 10}));
    }
}

TEST_F(InjectionTest, NeighbourAdvertisementIsIndicatedWith72BytesOfLookahead) {
    NeighborSolicitationSpec ns;
    ns.sourceMac = kAdapterMac;
    ns.source = Ip6("fe80::2ff:aff:fe1b:2c3d");
    // The solicited-node multicast address of the target: ff02::1:ff00:0 with the low 24 bits of
    // fe80::8 added.
    ns.destination = Ip6("ff02::1:ff00:8");
    ns.target = Ip6("fe80::8");
    ASSERT_EQ(Send(NeighborSolicitation(ns)), NDIS_STATUS_SUCCESS);
    machine().RunQueuedDpcs();
    std::vector<ReceivedFrame> received = machine().TakeReceived(adapter_);
    ASSERT_EQ(received.size(), 1u);
    // 72 bytes are the whole packet after the Ethernet header: 40 of IPv6 header, 24 of
    // advertisement and 8 of link-layer address option.
    EXPECT_EQ(received[0].lookahead.size(), 72u);
    NeighborAdvertisementView view;
    EXPECT_EQ(ParseNeighborAdvertisement(received[0].Frame(), &view), "");
    EXPECT_EQ(view.targetLinkLayer, std::optional<Mac>(kRemoteMac));
}

// What the process reads and what the system receives, for each mode and frame.
struct FilterCase {
    const char* what;
    bool dhcp;
    bool routed;
    std::function<Bytes()> frame;
    bool processReads;      // the process gets the frame (stripped in routed mode)
    size_t systemReceives;  // answers indicated to the system
};

// Googletest finds this function by argument-dependent lookup; without it a failing case would be
// shown as raw bytes, since a std::function cannot be printed.
void PrintTo(const FilterCase& c, std::ostream* out) {
    *out << c.what;
}

class FilterTest : public FramePathTest, public ::testing::WithParamInterface<FilterCase> {};

// These must match the addresses in the DHCP control request of the test body, or the ARP cases
// would ask for an address that is not the server's.
const Ipv4Address kClient = {10, 9, 0, 2}, kServer = {10, 9, 0, 1};

// The length counts 14 bytes of Ethernet and 20 of IPv4 header, so 60 leaves 26 bytes of payload.
// Below 34 the subtraction would wrap around; shorter frames are made by cutting a longer one.
Bytes Ipv4Frame(const Mac& destination, size_t length) {
    Ipv4Header ip;
    ip.source = {10, 0, 0, 1};
    ip.destination = {10, 0, 0, 2};
    ip.protocol = 253;
    return EthernetFrame(destination, kAdapterMac, kEtherIpv4,
                         Ipv4Packet(ip, Bytes(length - 34, 0x33)));
}
// A DISCOVER of `length` bytes (its options padded out), or cut short below 286 bytes.
Bytes DhcpTo67(size_t length, uint8_t versionByte = 0x45) {
    DhcpClientMessage m;
    m.clientMac = kAdapterMac;
    m.xid = 0x11223344;
    // The plain message is 286 bytes long, so 300 needs 14 pad bytes, each a one-byte option of
    // value 0. A length of 282 skips this and loses its last 4 bytes in the resize, leaving no
    // room for options after the 240 bytes of fixed fields and cookie.
    if (length > 286) {
        m.extraOptions = Bytes(length - 286, 0);  // pad options
    }
    Bytes frame = DhcpDiscover(m);
    frame.resize(length, 0);
    // Patched after the frame is built, so 0x46 claims a 24-byte header while the layout stays
    // that of a 20-byte one.
    frame[14] = versionByte;
    return frame;
}
// The length must be at least 54, the 14 and 40 bytes of the two headers, or the payload size
// wraps around.
Bytes Ipv6Frame(size_t length) {
    Ipv6Header ip;
    ip.nextHeader = 59;
    ip.source = Ip6("fe80::1");
    ip.destination = Ip6("fe80::9");
    return EthernetFrame(kRemoteMac, kAdapterMac, kEtherIpv6, Ipv6Packet(ip, Bytes(length - 54)));
}

TEST_P(FilterTest, DecidesWhatTheProcessSees) {
    const FilterCase& c = GetParam();
    // The addresses are in network order but the lease is low byte first: 0x10, 0x0E reads as
    // 0x0E10, which is 3600.
    if (c.dhcp) {
        // Client 10.9.0.2/24, server 10.9.0.1, lease 3600 s.
        ASSERT_EQ(Control(CtlSetDhcpServer,
                          {10, 9, 0, 2, 255, 255, 255, 0, 10, 9, 0, 1, 0x10, 0x0E, 0, 0})
                      .status,
                  STATUS_SUCCESS);
    }
    if (c.routed) {
        ASSERT_EQ(Control(CtlSetPointToPoint, {10, 0, 0, 1, 10, 0, 0, 2}).status, STATUS_SUCCESS);
    }
    Bytes frame = c.frame();
    // The send succeeds whatever the filter decides, so a withheld frame is not reported to the
    // system as an error.
    ASSERT_EQ(Send(frame), NDIS_STATUS_SUCCESS);
    // The read comes after the send and waits 0 ms, so it completes only if the frame is already
    // queued. The large buffer keeps a frame from being cut.
    Completion read = machine().Read(handle_, 65535, {}, 0ms);
    if (c.processReads) {
        ASSERT_TRUE(read.completed) << c.what;
        Bytes expected = c.routed ? Bytes(frame.begin() + 14, frame.end()) : frame;
        EXPECT_EQ(read.data, expected) << c.what;
    } else {
        EXPECT_FALSE(read.completed) << c.what;
    }
    machine().RunQueuedDpcs();
    EXPECT_EQ(machine().TakeReceived(adapter_).size(), c.systemReceives) << c.what;
    // Only a frame passed to the process counts as transmitted; one that was answered or discarded
    // leaves the counter at 0.
    EXPECT_EQ(Counter(OID_GEN_XMIT_OK), c.processReads ? 1u : 0u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FilterTest,
    ::testing::Values(
        FilterCase{"off: arp", false, false,
                   [] { return ArpRequest(kAdapterMac, kClient, kServer); }, true, 0},
        FilterCase{"off: dhcp discover", false, false, [] { return DhcpTo67(300); }, true, 0},
        FilterCase{"dhcp: arp for the server", true, false,
                   [] { return ArpRequest(kAdapterMac, kClient, kServer); }, false, 1},
        FilterCase{"dhcp: arp for another address", true, false,
                   [] {
                       return ArpRequest(kAdapterMac, kClient, Ipv4Address{10, 9, 0, 7});
                   },
                   true, 0},
        FilterCase{"dhcp: arp of 60 bytes", true, false,
                   [] {
                       Bytes f = ArpRequest(kAdapterMac, kClient, kServer);
                       // Padding the 42-byte request to 60 stops it from being recognized as a
                       // question for the server, so it reaches the process like other traffic.
                       f.resize(60, 0);
                       return f;
                   },
                   true, 0},
        FilterCase{"dhcp: 282 bytes to port 67", true, false, [] { return DhcpTo67(282); }, false,
                   0},
        FilterCase{"dhcp: discover of 300 bytes", true, false, [] { return DhcpTo67(300); }, false,
                   1},
        FilterCase{"dhcp: ip header with options", true, false, [] { return DhcpTo67(300, 0x46); },
                   true, 0},
        FilterCase{"dhcp+routed: declined request is judged as routed", true, true,
                   [] {
                       DhcpClientMessage m;
                       // The DHCP responder declines a foreign client address. The frame then goes
                       // on to the routed filter, which withholds it, so neither side gets
                       // anything.
                       m.clientMac = kPeerMac;  // not this adapter
                       return DhcpDiscover(m);
                   },
                   false, 0},
        FilterCase{"routed: ipv4 to the remote side", false, true,
                   [] { return Ipv4Frame(kRemoteMac, 60); }, true, 0},
        FilterCase{"routed: ipv4 to another mac", false, true,
                   [] { return Ipv4Frame(kPeerMac, 60); }, false, 0},
        FilterCase{"routed: ipv4 multicast", false, true,
                   [] {
                       return Ipv4Frame(Mac{0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB}, 60);
                   },
                   true, 0},
        FilterCase{"routed: ipv4 broadcast", false, true,
                   [] { return Ipv4Frame(kBroadcastMac, 60); }, false, 0},
        FilterCase{"routed: ipv4 of 33 bytes", false, true,
                   [] {
                       Bytes f = Ipv4Frame(kRemoteMac, 60);
                       // One byte short of the two headers, 14 and 20.
                       f.resize(33);
                       return f;
                   },
                   false, 0},
        FilterCase{
            "routed: arp for the remote side", false, true,
            [] {
                return ArpRequest(kAdapterMac, Ipv4Address{10, 0, 0, 1}, Ipv4Address{10, 0, 0, 2});
            },
            false, 1},
        FilterCase{"routed: arp not answered", false, true,
                   [] {
                       return ArpRequest(kAdapterMac, kClient, Ipv4Address{10, 0, 0, 2});
                   },
                   false, 0},
        FilterCase{"routed: arp of 60 bytes", false, true,
                   [] {
                       Bytes f = ArpRequest(kAdapterMac, Ipv4Address{10, 0, 0, 1},
                                            Ipv4Address{10, 0, 0, 2});
                       // The padded request goes unanswered as in DHCP mode, but here the process
                       // does not get it either.
                       f.resize(60, 0);
                       return f;
                   },
                   false, 0},
        FilterCase{"routed: ipv6 of 54 bytes", false, true, [] { return Ipv6Frame(54); }, true, 0},
        FilterCase{"routed: ipv6 of 53 bytes", false, true,
                   [] {
                       Bytes f = Ipv6Frame(54);
                       f.resize(53);
                       return f;
                   },
                   false, 0},
        FilterCase{"routed: other ethertype", false, true,
                   [] { return EthernetFrame(kRemoteMac, kAdapterMac, 0x88B5, Bytes(46)); }, false,
                   0}),
    [](const ::testing::TestParamInfo<FilterCase>& info) {
        // Googletest accepts only letters, digits and underscores in these names and needs them
        // unique, so two descriptions must not differ in punctuation alone. For example, "off:
        // arp" becomes "off__arp".
        std::string name;
        for (const char* p = info.param.what; *p; ++p) {
            // The cast matters because std::isalnum is undefined for negative values, which a
            // plain char can hold.
            name += std::isalnum(uint8_t(*p)) ? *p : '_';
        }
        return name;
    });

}  // namespace
}  // namespace qev::test
