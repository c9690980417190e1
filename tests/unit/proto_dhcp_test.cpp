// The built-in DHCP server: the replies byte for byte, the request rules, what is consumed without
// a reply, what is not the server's, the option walk and the option area's limit.
#include "tests/unit/proto_fixture.h"

namespace qev::test {
namespace {

// Four different bytes, so that a reply echoing them in the wrong order shows up in the byte
// comparisons.
constexpr uint32_t kXid = 0x11223344;

class DhcpTest : public ProtoTest {
  protected:
    void SetUp() override {
        ProtoTest::SetUp();
        ConfigureDhcpServer(adapter_, NetOrder(Ip4("192.168.50.10")),
                            NetOrder(Ip4("255.255.255.0")), NetOrder(Ip4("192.168.50.1")), 120);
    }

    static DhcpClientMessage Client() {
        DhcpClientMessage m;
        m.clientMac = kAdapterMac;
        m.xid = kXid;
        return m;
    }

    // As the filter calls it, with the frame in a block of exactly its size.
    BOOLEAN Handle(const Bytes& frame) {
        // The headers take 14 + 20 + 8 bytes, and the fixed BOOTP part with its magic cookie 240
        // more, so the options start at 282. A frame needs at least one option byte, hence 283.
        EXPECT_GE(frame.size(), 283u);
        ExactBuffer exact(frame);
        const UCHAR* f = exact.data();
        return HandleDhcpRequest(adapter_, f, f + 14, f + 34, f + 42, LONG(frame.size() - 282));
    }

    // Handles the frame, expects it consumed, and returns what was injected.
    std::vector<Bytes> Consume(const Bytes& frame) {
        EXPECT_TRUE(Handle(frame));
        return TakeInjected();
    }

    // The only reply to `frame`, decoded; checks that it is well formed.
    DhcpFrameView Reply(const Bytes& frame, Bytes* raw = nullptr) {
        // The checks are EXPECTs because an ASSERT cannot be used in a function that returns a
        // value. If the count is wrong, the view comes back undecoded and the caller's own checks
        // fail too.
        std::vector<Bytes> replies = Consume(frame);
        DhcpFrameView view;
        EXPECT_EQ(replies.size(), 1u);
        if (replies.size() == 1) {
            EXPECT_EQ(ParseDhcpFrame(replies[0], &view), "");
            if (raw != nullptr) {
                *raw = replies[0];
            }
        }
        return view;
    }

    uint8_t ReplyType(const Bytes& frame) {
        DhcpFrameView view = Reply(frame);
        // 0 stands for a missing message type. It equals none of the types the tests expect, so a
        // missing reply cannot pass for one of them.
        return view.bootp.messageType.value_or(0);
    }

    // Brings the adapter to the state in which a REQUEST can be acknowledged, and takes the OFFER
    // off the queue on the way.
    void Discover() {
        ASSERT_EQ(ReplyType(DhcpDiscover(Client())), kDhcpOffer);
        ASSERT_EQ(adapter_->DhcpDiscoverSeen, 1);
    }

    static Bytes RequestWithCiaddr(const char* ciaddr) {
        DhcpClientMessage m = Client();
        m.ciaddr = Ip4(ciaddr);
        return DhcpRequest(m);
    }
};

TEST_F(DhcpTest, OfferForTheWorkedExample) {
    Bytes discover = DhcpDiscover(Client());
    // 282 bytes up to the options and four of options. The IPv4 total length leaves out the
    // Ethernet header: 286 - 14 = 272.
    ASSERT_EQ(discover.size(), 286u);
    ASSERT_EQ(discover[16] << 8 | discover[17], 272);

    Bytes offer;
    DhcpFrameView view = Reply(discover, &offer);
    ASSERT_EQ(offer.size(), 304u);
    // The lengths follow from the 304 bytes: IPv4 total length 01 22 is 290 (304 - 14), and UDP
    // length 01 0E is 270 (304 - 34).
    Bytes expected =
        Hex("FF FF FF FF FF FF 00 FF 14 34 56 78 08 00"
            "45 00 01 22 00 00 00 00 10 11 B7 22 C0 A8 32 01 FF FF FF FF"
            "00 43 00 44 01 0E 50 F0"
            "02 01 06 00 11 22 33 44 00 00 00 00 00 00 00 00"
            "C0 A8 32 0A C0 A8 32 01 00 00 00 00 00 FF 12 34 56 78");
    // Zeros fill the rest of the BOOTP fields up to the magic cookie, which sits at 42 + 236 =
    // 278.
    expected.resize(278, 0);
    // After the cookie come 22 option bytes: message type 2, server identifier, lease time 00 00
    // 00 78 (120), subnet mask and the end option. 282 + 22 gives the 304 above.
    for (uint8_t b : Hex("63 82 53 63 35 01 02 36 04 C0 A8 32 01 33 04 00 00 00 78"
                         "01 04 FF FF FF 00 FF")) {
        expected.push_back(b);
    }
    EXPECT_EQ(ToHex(offer), ToHex(expected));
    EXPECT_EQ(view.bootp.messageType, kDhcpOffer);
    EXPECT_EQ(adapter_->DhcpDiscoverSeen, 1);
}

TEST_F(DhcpTest, NakForARequestBeforeAnyDiscover) {
    Bytes nak;
    DhcpFrameView view = Reply(DhcpRequest(Client()), &nak);
    // A NAK has ten option bytes: three for the type, six for the server identifier and one for
    // the end. 282 + 10 = 292.
    ASSERT_EQ(nak.size(), 292u);
    EXPECT_EQ(ToHex(Bytes(nak.begin(), nak.begin() + 14)),
              ToHex(Hex("FF FF FF FF FF FF 00 FF 14 34 56 78 08 00")));
    EXPECT_EQ(ToHex(Bytes(nak.begin() + 14, nak.begin() + 34)),
              ToHex(Hex("45 00 01 16 00 00 00 00 10 11 B7 2E C0 A8 32 01 FF FF FF FF")));
    EXPECT_EQ(ToHex(Bytes(nak.begin() + 34, nak.begin() + 42)),
              ToHex(Hex("00 43 00 44 01 02 C0 EE")));
    EXPECT_EQ(view.bootp.yiaddr, Ip4("0.0.0.0"));
    EXPECT_EQ(view.bootp.siaddr, Ip4("192.168.50.1"));
    EXPECT_EQ(ToHex(view.bootp.optionBytes), ToHex(Hex("35 01 06 36 04 C0 A8 32 01 FF")));
    // A request that comes too early is refused but not counted as bad, because it names no
    // foreign address.
    EXPECT_EQ(adapter_->DhcpBadRequests, 0u);
}

// A renewing client already uses its address and writes to the server directly, so the ACK is sent
// to its MAC and IPv4 address instead of being broadcast.
TEST_F(DhcpTest, UnicastAckToARenewingClient) {
    Discover();
    DhcpClientMessage m = Client();
    m.destination = kDefaultServerMac;
    m.ciaddr = Ip4("192.168.50.10");
    m.ipSource = Ip4("192.168.50.10");
    m.ipDestination = Ip4("192.168.50.1");
    Bytes ack;
    DhcpFrameView view = Reply(DhcpRequest(m), &ack);
    ASSERT_EQ(ack.size(), 304u);
    EXPECT_EQ(view.bootp.messageType, kDhcpAck);
    EXPECT_EQ(view.ethernet.destination, kAdapterMac);
    EXPECT_EQ(view.ethernet.source, kDefaultServerMac);
    EXPECT_EQ(view.ip.destination, Ip4("192.168.50.10"));
    EXPECT_EQ(view.bootp.yiaddr, Ip4("192.168.50.10"));
    // Frame offset 24 is the IPv4 header checksum and offset 40 the UDP checksum. Both cover the
    // destination address, so they differ from those of a broadcast reply.
    EXPECT_EQ(ToHex(Bytes(ack.begin() + 24, ack.begin() + 26)), "C4 6F");
    EXPECT_EQ(ToHex(Bytes(ack.begin() + 40, ack.begin() + 42)), "5B 3D");
}

TEST_F(DhcpTest, OfferAndAckCarryTheConfiguredOptions) {
    ConfigureDhcpServer(adapter_, NetOrder(Ip4("10.1.2.3")), NetOrder(Ip4("255.255.0.0")),
                        NetOrder(Ip4("10.1.0.1")), 0x01020304);
    Bytes extra = DhcpOption(6, {10, 1, 0, 53});
    Bytes domain = DhcpOption(15, {'l', 'a', 'n'});
    extra.insert(extra.end(), domain.begin(), domain.end());
    ASSERT_TRUE(SetDhcpExtraOptions(adapter_, extra.data(), ULONG(extra.size())));
    // The order matters: the DISCOVER in the first round is what allows the REQUEST in the second
    // to be acknowledged.
    for (uint8_t type : {kDhcpOffer, kDhcpAck}) {
        SCOPED_TRACE(int(type));
        DhcpFrameView view =
            Reply(type == kDhcpOffer ? DhcpDiscover(Client()) : DhcpRequest(Client()));
        EXPECT_EQ(view.bootp.messageType, type);
        EXPECT_EQ(view.ip.source, Ip4("10.1.0.1"));
        EXPECT_EQ(view.bootp.yiaddr, Ip4("10.1.2.3"));
        EXPECT_EQ(view.bootp.xid, kXid);
        EXPECT_EQ(view.bootp.flags, 0);
        ASSERT_NE(view.bootp.Find(54), nullptr);
        EXPECT_EQ(view.bootp.Find(54)->value, Hex("0A 01 00 01"));
        ASSERT_NE(view.bootp.Find(51), nullptr);
        EXPECT_EQ(view.bootp.Find(51)->value, Hex("01 02 03 04"));  // host order, sent big-endian
        ASSERT_NE(view.bootp.Find(1), nullptr);
        EXPECT_EQ(view.bootp.Find(1)->value, Hex("FF FF 00 00"));
        // The extra options, verbatim, right before the end option.
        Bytes tail(view.bootp.optionBytes.end() - long(extra.size()) - 1,
                   view.bootp.optionBytes.end() - 1);
        EXPECT_EQ(tail, extra);
    }
    // A NAK carries none of them.
    DhcpFrameView nak = Reply(RequestWithCiaddr("10.9.9.9"));
    EXPECT_EQ(nak.bootp.messageType, kDhcpNak);
    EXPECT_EQ(nak.bootp.optionBytes.size(), 10u);
}

TEST_F(DhcpTest, RepliesComeFromTheRemoteMacOnceTheServerIsOnTheRemoteSide) {
    ASSERT_TRUE(ConfigureSubnet(adapter_, NetOrder(Ip4("192.168.50.10")),
                                NetOrder(Ip4("192.168.50.0")), NetOrder(Ip4("255.255.255.0"))));
    DhcpFrameView view = Reply(DhcpDiscover(Client()));
    EXPECT_EQ(view.ethernet.source, kRemoteMac);
}

// These pads lie inside the lengths given in the headers and so do no harm. Bytes that the IPv4
// total length does not cover are a different matter: ConsumedWithoutReply shows that they cost
// the client its reply.
TEST_F(DhcpTest, PaddingBehindTheEndOptionIsPartOfTheMessage) {
    DhcpClientMessage m = Client();
    m.frameLength = 300;  // 18 option bytes: 35 01 01 FF and 14 pads
    DhcpFrameView view = Reply(DhcpDiscover(m));
    EXPECT_EQ(view.bootp.messageType, kDhcpOffer);
}

// The bad-request count is written straight into the adapter, so that a case can start at any
// value without sending that many requests.
struct RequestCase {
    const char* name;
    bool discoverFirst;
    ULONG badRequestsBefore;
    const char* ciaddr;
    bool toServerMac;
    uint8_t expectedType;
    ULONG badRequestsAfter;
};

TEST_F(DhcpTest, RequestRules) {
    // An ACK needs three things: a DISCOVER seen, fewer than three bad requests, and a ciaddr that
    // is 0 or the offered address. A foreign ciaddr adds one to the count whether or not the other
    // conditions hold, so 3 becomes 4, but the count stops at 0xFFFFFFFF. Wrapping to 0 would let
    // a locked-out client back in.
    const RequestCase cases[] = {
        {"ciaddr 0 before discover", false, 0, "0.0.0.0", false, kDhcpNak, 0},
        {"own address before discover", false, 0, "192.168.50.10", false, kDhcpNak, 0},
        {"foreign address before discover", false, 0, "192.168.50.99", false, kDhcpNak, 1},
        {"ciaddr 0 after discover", true, 0, "0.0.0.0", false, kDhcpAck, 0},
        {"own address after discover", true, 0, "192.168.50.10", true, kDhcpAck, 0},
        {"foreign address after discover", true, 0, "192.168.50.99", false, kDhcpNak, 1},
        {"two bad so far", true, 2, "0.0.0.0", false, kDhcpAck, 2},
        {"three bad so far", true, 3, "0.0.0.0", false, kDhcpNak, 3},
        {"three bad, own address", true, 3, "192.168.50.10", true, kDhcpNak, 3},
        {"three bad, foreign", true, 3, "192.168.50.99", false, kDhcpNak, 4},
        {"never wraps to 0", true, 0xFFFFFFFFu, "192.168.50.99", false, kDhcpNak, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset clears both the DISCOVER mark and the count, which would otherwise carry over
        // from the previous case.
        ResetAddressSettings(adapter_);
        ConfigureDhcpServer(adapter_, NetOrder(Ip4("192.168.50.10")),
                            NetOrder(Ip4("255.255.255.0")), NetOrder(Ip4("192.168.50.1")), 120);
        if (c.discoverFirst) {
            Discover();
        }
        adapter_->DhcpBadRequests = c.badRequestsBefore;
        DhcpClientMessage m = Client();
        m.ciaddr = Ip4(c.ciaddr);
        if (c.toServerMac) {
            m.destination = kDefaultServerMac;
        }
        DhcpFrameView view = Reply(DhcpRequest(m));
        EXPECT_EQ(view.bootp.messageType, c.expectedType);
        EXPECT_EQ(adapter_->DhcpBadRequests, c.badRequestsAfter);
        // NAKs are always broadcast; an ACK goes back the way the request came.
        bool broadcast = c.expectedType == kDhcpNak || !c.toServerMac;
        EXPECT_EQ(view.ethernet.destination, broadcast ? kBroadcastMac : kAdapterMac);
        // For example, "three bad, own address" is sent to the server's MAC and still gets a
        // broadcast NAK, while "own address after discover" gets its ACK at 192.168.50.10.
        EXPECT_EQ(view.ip.destination, broadcast ? Ip4("255.255.255.255") : Ip4("192.168.50.10"));
    }
}

TEST_F(DhcpTest, ThreeBadRequestsLockTheClientOutUntilTheReset) {
    Discover();
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(ReplyType(RequestWithCiaddr("192.168.50.99")), kDhcpNak);
        EXPECT_EQ(adapter_->DhcpBadRequests, ULONG(i));
    }
    // The lock depends on the count, not on the request: ciaddr 0 and the client's own address
    // were both acceptable before the third bad request.
    EXPECT_EQ(ReplyType(RequestWithCiaddr("0.0.0.0")), kDhcpNak);
    EXPECT_EQ(ReplyType(DhcpDiscover(Client())), kDhcpOffer);  // still offered
    EXPECT_EQ(ReplyType(RequestWithCiaddr("192.168.50.10")), kDhcpNak);
    // Reconfiguring keeps the count; only the reset clears it.
    ConfigureDhcpServer(adapter_, NetOrder(Ip4("192.168.50.10")), NetOrder(Ip4("255.255.255.0")),
                        NetOrder(Ip4("192.168.50.1")), 120);
    EXPECT_EQ(ReplyType(RequestWithCiaddr("0.0.0.0")), kDhcpNak);

    ResetAddressSettings(adapter_);
    ConfigureDhcpServer(adapter_, NetOrder(Ip4("192.168.50.10")), NetOrder(Ip4("255.255.255.0")),
                        NetOrder(Ip4("192.168.50.1")), 120);
    // The reset took the DISCOVER mark away with the count. This NAK adds nothing to the count, so
    // the exchange below starts clean.
    EXPECT_EQ(ReplyType(RequestWithCiaddr("0.0.0.0")), kDhcpNak);  // no DISCOVER seen yet
    Discover();
    EXPECT_EQ(ReplyType(RequestWithCiaddr("0.0.0.0")), kDhcpAck);
}

struct ConsumedCase {
    const char* name;
    Bytes frame;
};

TEST_F(DhcpTest, ConsumedWithoutReply) {
    auto withOptions = [](const Bytes& options) { return DhcpClientFrame(Client(), options); };
    // The frame is taken by value, so `discover` stays intact for the later cases. The patch
    // changes the given bytes alone and recomputes no checksum.
    auto patched = [](Bytes frame, size_t offset, std::vector<uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), frame.begin() + long(offset));
        return frame;
    };
    Bytes discover = DhcpDiscover(Client());
    Bytes trailing = discover;
    trailing.insert(trailing.end(), {0, 0, 0, 0});  // IPv4 total length now 4 short
    // These frames are addressed to the server, so it takes them, but it cannot or need not answer
    // them. In "option jumps past the end" option 0C claims 16 bytes where five are left, so the
    // DISCOVER type among those five is never reached. Offset 20 holds the IPv4 flags and fragment
    // offset; 3F FF is the more-fragments flag with the largest offset.
    const ConsumedCase cases[] = {
        {"only the end option", withOptions(Hex("FF"))},
        {"message type of length 2", withOptions(Hex("35 02 01 00 FF"))},
        {"no message type", withOptions(Hex("0C 03 61 62 63 FF"))},
        {"type 4 (decline)", withOptions(Hex("35 01 04 FF"))},
        {"type 7 (release)", withOptions(Hex("35 01 07 FF"))},
        {"type 8 (inform)", withOptions(Hex("35 01 08 FF"))},
        {"type 2 from a client", withOptions(Hex("35 01 02 FF"))},
        {"op 2", patched(discover, 42, {2})},
        {"option jumps past the end", withOptions(Hex("0C 10 61 62 35 01 01"))},
        {"trailing bytes behind the message", trailing},
        {"fragment offset 1", patched(discover, 20, {0x00, 0x01})},
        {"fragment offset with more fragments", patched(discover, 20, {0x3F, 0xFF})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(Consume(c.frame).empty());
        // The mark stays clear in these cases, so none of them can open the way to an ACK.
        EXPECT_EQ(adapter_->DhcpDiscoverSeen, 0);
    }
    // The more-fragments flag alone is not looked at.
    EXPECT_EQ(ReplyType(patched(discover, 20, {0x20, 0x00})), kDhcpOffer);
}

struct RefusedCase {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
};

// Unlike the frames in ConsumedWithoutReply, these are not meant for the server. FALSE leaves them
// to the caller, and the adapter's DHCP state is untouched.
TEST_F(DhcpTest, RequestsNotFromThisAdapterToThisServerAreNotConsumed) {
    // Offsets count from the Ethernet header: the protocol is at 14 + 9 = 23, the UDP ports are at
    // 34 and 36, hlen is at 42 + 2 = 44, and the last byte of the client's MAC in chaddr is at 42
    // + 28 + 5 = 75.
    const RefusedCase cases[] = {
        {"EtherType ARP", 12, {0x08, 0x06}},
        {"protocol TCP", 23, {6}},
        {"another source MAC", 6, {0x00, 0xFF, 0x12, 0x34, 0x56, 0x79}},
        {"to the remote MAC", 0, {0x00, 0xFF, 0x13, 0x34, 0x56, 0x78}},
        {"to the adapter itself", 0, {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78}},
        {"destination port 68", 36, {0x00, 0x44}},
        {"source port 67", 34, {0x00, 0x43}},
        {"hlen 16", 44, {16}},
        {"chaddr differs", 75, {0x79}},
    };
    Bytes discover = DhcpDiscover(Client());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frame = discover;
        std::copy(c.bytes.begin(), c.bytes.end(), frame.begin() + long(c.offset));
        EXPECT_FALSE(Handle(frame));
        EXPECT_TRUE(TakeInjected().empty());
        EXPECT_EQ(adapter_->DhcpDiscoverSeen, 0);
    }
    // To the server's own MAC address is as good as broadcast.
    Bytes unicast = discover;
    std::copy(kDefaultServerMac.begin(), kDefaultServerMac.end(), unicast.begin());
    EXPECT_EQ(ReplyType(unicast), kDhcpOffer);
}

struct WalkCase {
    const char* name;
    const char* options;
    LONG expected;
};

// Every case sits at the very end of a block of exactly its size: a read at or past n is an
// AddressSanitizer report.
TEST(DhcpOptionWalk, FindsTheFirstMessageTypeAndNeverReadsPastTheEnd) {
    // A pad is a single byte without a length; another option is skipped by its length plus two.
    // The type counts when its length is exactly 1 and its value lies inside the area. In "length
    // 255 near the end" the jump leaves the area, so the 35 01 01 behind the length byte is not
    // taken for a type.
    const WalkCase cases[] = {
        {"discover", "35 01 01 FF", 1},
        {"pads first", "00 00 35 01 03", 3},
        {"after another option", "0C 03 61 62 63 35 01 05", 5},
        {"after an empty option", "0C 00 35 01 07", 7},
        {"first one decides", "35 01 01 35 01 03", 1},
        {"end before the type", "FF 35 01 01", -1},
        {"length 2", "35 02 01 01", -1},
        {"length byte last", "35 01", -1},
        {"code last", "35", -1},
        {"other code last", "0C", -1},
        {"length jumps past the end", "0C 05 61 62", -1},
        {"length jumps exactly to the end", "0C 02 61 62", -1},
        {"length 255 near the end", "0C FF 35 01 01", -1},
        {"only pads", "00 00 00", -1},
        {"nothing", "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExactBuffer options(Hex(c.options));
        EXPECT_EQ(FindDhcpMessageType(options.data(), LONG(options.size())), c.expected);
    }
    uint8_t unused = 0x35;
    EXPECT_EQ(FindDhcpMessageType(&unused, 0), -1);
    // The length is signed, and a negative one is treated like an empty area.
    EXPECT_EQ(FindDhcpMessageType(&unused, -5), -1);
}

// The option area holds 256 bytes. An append that does not fit copies nothing and sets Overflow,
// which then blocks shorter appends as well, so a reply cannot go out with an option missing from
// its middle.
TEST(DhcpOptionArea, OverflowStopsEveryLaterAppend) {
    DhcpReplyBuffer reply{};
    Bytes big(250, 0x11), seven(7, 0x22), six(6, 0x33), one(1, 0xFF);
    AppendDhcpOption(&reply, big.data(), ULONG(big.size()));
    AppendDhcpOption(&reply, six.data(), ULONG(six.size()));
    EXPECT_EQ(reply.OptionsLength, 256u);  // exactly full is not an overflow
    EXPECT_EQ(reply.Overflow, 0);
    AppendDhcpOption(&reply, one.data(), 1);
    EXPECT_EQ(reply.Overflow, 1);
    EXPECT_EQ(reply.OptionsLength, 256u);

    DhcpReplyBuffer second{};
    AppendDhcpOption(&second, big.data(), ULONG(big.size()));
    AppendDhcpOption(&second, seven.data(), ULONG(seven.size()));
    // 250 + 7 = 257, one byte too many.
    EXPECT_EQ(second.Overflow, 1);
    AppendDhcpOption(&second, one.data(), 1);  // would fit, but nothing follows an overflow
    EXPECT_EQ(second.OptionsLength, 250u);
    // The buffer began as zeros, so a 0 here shows that neither the seven bytes nor the later one
    // was written.
    EXPECT_EQ(second.Options[250], 0);

    DhcpReplyBuffer third{};
    // `one` holds a single byte, so the length has to be refused before anything is copied.
    AppendDhcpOption(&third, one.data(), 0xFFFFFFFFu);  // no wrap of the bound
    EXPECT_EQ(third.Overflow, 1);
    EXPECT_EQ(third.OptionsLength, 0u);
}

// Extra options of e bytes: one option 43 of e - 2 value bytes.
Bytes ExtraOptionsOf(size_t e) {
    return DhcpOption(43, Bytes(e - 2, 0x5A));
}

// The server's own options take 3 + 6 + 6 + 6 = 21 bytes and the end option one more, which leaves
// 256 - 22 = 234 for the extra ones.
TEST_F(DhcpTest, ExtraOptionsUpTo234FitTheOptionArea) {
    Bytes extra = ExtraOptionsOf(234);
    ASSERT_TRUE(SetDhcpExtraOptions(adapter_, extra.data(), ULONG(extra.size())));
    Bytes offer;
    DhcpFrameView view = Reply(DhcpDiscover(Client()), &offer);
    EXPECT_EQ(offer.size(), 282u + 256u);
    EXPECT_EQ(view.bootp.optionBytes.size(), 256u);
    EXPECT_EQ(view.bootp.optionBytes.back(), 0xFF);
}

// 21 + 235 fills the area exactly, and the end option no longer fits. An OFFER or ACK without its
// end is not sent at all. A NAK leaves the extra options out and needs ten bytes, so it still goes
// out. The oversized options are accepted when they are set; the limit shows when a reply is
// built.
TEST_F(DhcpTest, ExtraOptionsOf235SilenceOffersAndAcksButNotNaks) {
    Bytes extra = ExtraOptionsOf(235);
    ASSERT_TRUE(SetDhcpExtraOptions(adapter_, extra.data(), ULONG(extra.size())));
    EXPECT_TRUE(Consume(DhcpDiscover(Client())).empty());
    EXPECT_EQ(adapter_->DhcpDiscoverSeen, 1);  // seen, though not answered
    // With the DISCOVER seen and the client's own address given, this would otherwise be
    // acknowledged, so the silence comes from the overflow.
    EXPECT_TRUE(Consume(RequestWithCiaddr("192.168.50.10")).empty());
    EXPECT_EQ(ReplyType(RequestWithCiaddr("192.168.50.99")), kDhcpNak);
    EXPECT_EQ(machine().PoolOf(kTagGeneral).live_blocks, 2);  // no reply buffer left behind
}

TEST_F(DhcpTest, AllocationFailureConsumesWithoutReplyAndStillMarksTheDiscover) {
    machine().Faults().FailAllocationsOfTag(kTagGeneral);
    EXPECT_TRUE(Consume(DhcpDiscover(Client())).empty());
    machine().Faults().ClearAllocationFaults();
    EXPECT_EQ(adapter_->DhcpDiscoverSeen, 1);
    // The ACK shows that the mark counts even though the client never got an OFFER.
    EXPECT_EQ(ReplyType(DhcpRequest(Client())), kDhcpAck);
}

TEST_F(DhcpTest, FullInjectionQueueStillConsumesTheRequest) {
    FillInjectQueue();
    EXPECT_TRUE(Handle(DhcpDiscover(Client())));
    // The queue holds what FillInjectQueue put there and nothing more: the OFFER was dropped, and
    // the DISCOVER still counts as seen.
    EXPECT_EQ(TakeInjected().size(), kInjectQueueCapacity);
    EXPECT_EQ(adapter_->DhcpDiscoverSeen, 1);
}

}  // namespace
}  // namespace qev::test
