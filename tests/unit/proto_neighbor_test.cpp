// The IPv6 neighbour responder: the advertisement for fe80::8, what it refuses, and frames too
// short for the target address.
#include "tests/unit/proto_fixture.h"

namespace qev::test {
namespace {

class NeighborTest : public ProtoTest {
  protected:
    void SetUp() override {
        ProtoTest::SetUp();
        ConfigurePointToPoint(adapter_, NetOrder(Ip4("192.168.7.2")), NetOrder(Ip4("192.168.7.1")));
    }

    static NeighborSolicitationSpec Solicitation() {
        NeighborSolicitationSpec s;
        s.sourceMac = kAdapterMac;
        s.source = Ip6("fe80::2ff:12ff:fe34:5678");
        s.destination = Ip6("ff02::1:ff00:8");
        s.target = Ip6("fe80::8");
        return s;
    }

    // As the filter calls it: the frame in a block of exactly its size, with its real length.
    BOOLEAN Answer(const Bytes& frame) {
        ExactBuffer exact(frame);
        return AnswerNeighborSolicitation(adapter_, exact.data(), ULONG(exact.size()));
    }

    void ExpectAdvertisement(const Bytes& frame, const Ipv6Address& to, uint32_t versionClassFlow) {
        ASSERT_EQ(frame.size(), 86u);
        NeighborAdvertisementView view;
        ASSERT_EQ(ParseNeighborAdvertisement(frame, &view), "");
        EXPECT_EQ(view.ethernet.destination, kAdapterMac);
        EXPECT_EQ(view.ethernet.source, kRemoteMac);
        EXPECT_EQ(view.ip.versionClassFlow, versionClassFlow);
        EXPECT_EQ(view.ip.hopLimit, 255);
        EXPECT_EQ(view.ip.source, Ip6("fe80::8"));
        EXPECT_EQ(view.ip.destination, to);
        EXPECT_TRUE(view.solicited);
        EXPECT_TRUE(view.override_);
        EXPECT_FALSE(view.router);
        EXPECT_EQ(view.target, Ip6("fe80::8"));
        EXPECT_EQ(view.targetLinkLayer, kRemoteMac);
    }
};

TEST_F(NeighborTest, AdvertisementForTheWorkedExample) {
    ASSERT_TRUE(Answer(NeighborSolicitation(Solicitation())));
    Bytes advert = TakeOnlyInjected();
    EXPECT_EQ(ToHex(advert),
              ToHex(Hex("00 FF 12 34 56 78 00 FF 13 34 56 78 86 DD 60 00 00 00 00 20 3A FF"
                        "FE 80 00 00 00 00 00 00 00 00 00 00 00 00 00 08"
                        "FE 80 00 00 00 00 00 00 02 FF 12 FF FE 34 56 78"
                        "88 00 44 BA 60 00 00 00"
                        "FE 80 00 00 00 00 00 00 00 00 00 00 00 00 00 08"
                        "02 01 00 FF 13 34 56 78")));
    ExpectAdvertisement(advert, Ip6("fe80::2ff:12ff:fe34:5678"), 0x60000000);
    EXPECT_EQ(machine().PoolOf(kTagGeneral).live_blocks, 2);  // the working buffer is freed
}

struct AnsweredCase {
    const char* name;
    const char* destination;
    uint32_t versionClassFlow;
    bool sourceOption;
};

TEST_F(NeighborTest, AnsweredSolicitations) {
    const AnsweredCase cases[] = {
        {"solicited-node multicast", "ff02::1:ff00:8", 0x60000000, true},
        {"unicast to fe80::8", "fe80::8", 0x60000000, true},
        {"traffic class and flow label repeated", "ff02::1:ff00:8", 0x6AB12345, true},
        {"no source link-layer option (78 bytes)", "ff02::1:ff00:8", 0x60000000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NeighborSolicitationSpec s = Solicitation();
        s.destination = Ip6(c.destination);
        s.versionClassFlow = c.versionClassFlow;
        s.sourceLinkLayerOption = c.sourceOption;
        s.source = Ip6("fe80::1234");
        ASSERT_TRUE(Answer(NeighborSolicitation(s)));
        ExpectAdvertisement(TakeOnlyInjected(), Ip6("fe80::1234"), c.versionClassFlow);
    }
}

// A duplicate-address probe comes from ::. An answer to :: would be dropped by every receiver,
// so it goes to all nodes, not marked as solicited; any other source is answered as before.
TEST_F(NeighborTest, ProbesFromTheUnspecifiedAddressAreAnsweredToAllNodes) {
    struct Case {
        const char* name;
        const char* source;
        Mac ethernetDestination;
        const char* destination;
        bool solicited;
    };
    const Mac allNodesMac = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
    const Case cases[] = {
        {"probe from ::", "::", allNodesMac, "ff02::1", false},
        {"from ::1, not a probe", "::1", kAdapterMac, "::1", true},
        {"from the link-local address", "fe80::1234", kAdapterMac, "fe80::1234", true},
        {"from ::100:0", "::100:0", kAdapterMac, "::100:0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NeighborSolicitationSpec s = Solicitation();
        s.source = Ip6(c.source);
        s.sourceLinkLayerOption = false;  // a probe carries none
        ASSERT_TRUE(Answer(NeighborSolicitation(s)));
        Bytes frame = TakeOnlyInjected();
        NeighborAdvertisementView view;
        ASSERT_EQ(ParseNeighborAdvertisement(frame, &view), "");
        EXPECT_EQ(view.ethernet.destination, c.ethernetDestination);
        EXPECT_EQ(view.ethernet.source, kRemoteMac);
        EXPECT_EQ(view.ip.source, Ip6("fe80::8"));
        EXPECT_EQ(view.ip.destination, Ip6(c.destination));
        EXPECT_EQ(view.solicited, c.solicited);
        EXPECT_TRUE(view.override_);
        EXPECT_FALSE(view.router);
        EXPECT_EQ(view.target, Ip6("fe80::8"));
        EXPECT_EQ(view.targetLinkLayer, kRemoteMac);
    }
}

// RFC 4861 (7.1.1): a probe (from ::) goes to the solicited-node address and carries no source
// link-layer address option; one that breaks either rule is discarded. Probes as real stacks send
// them, Linux's with a nonce option among them, are answered as ever.
TEST_F(NeighborTest, ProbesThatBreakTheRulesForProbesAreDiscarded) {
    const Bytes nonce = {14, 1, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const Bytes sourceLinkLayer = {1, 1, 0x00, 0xFF, 0x12, 0x34, 0x56, 0x78};
    auto join = [](const Bytes& a, const Bytes& b) {
        Bytes all = a;
        all.insert(all.end(), b.begin(), b.end());
        return all;
    };
    struct Case {
        const char* name;
        const char* destination;
        bool sourceOption;
        Bytes moreOptions;
        Bytes pastThePayload;  // bytes in the frame behind the IPv6 payload
        bool answered;
    };
    const Case cases[] = {
        {"to the solicited-node address, no options", "ff02::1:ff00:8", false, {}, {}, true},
        {"with a nonce option", "ff02::1:ff00:8", false, nonce, {}, true},
        {"option-like bytes behind the payload", "ff02::1:ff00:8", false, {}, sourceLinkLayer,
         true},
        {"to fe80::8 itself", "fe80::8", false, {}, {}, false},
        {"to fe80::8 with a nonce option", "fe80::8", false, nonce, {}, false},
        {"with a source link-layer option", "ff02::1:ff00:8", true, {}, {}, false},
        {"with the option behind a nonce", "ff02::1:ff00:8", false, join(nonce, sourceLinkLayer),
         {}, false},
        {"with an option of length 0", "ff02::1:ff00:8", false, {14, 0, 0, 0, 0, 0, 0, 0}, {},
         false},
        {"with an option running past the end", "ff02::1:ff00:8", false,
         {14, 2, 0, 0, 0, 0, 0, 0}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NeighborSolicitationSpec s = Solicitation();
        s.source = Ip6("::");
        s.destination = Ip6(c.destination);
        s.sourceLinkLayerOption = c.sourceOption;
        s.moreOptions = c.moreOptions;
        Bytes frame = NeighborSolicitation(s);
        frame.insert(frame.end(), c.pastThePayload.begin(), c.pastThePayload.end());
        EXPECT_EQ(Answer(frame), c.answered);
        std::vector<Bytes> injected = TakeInjected();
        ASSERT_EQ(injected.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            NeighborAdvertisementView view;
            ASSERT_EQ(ParseNeighborAdvertisement(injected[0], &view), "");
            EXPECT_EQ(view.ip.destination, Ip6("ff02::1"));
            EXPECT_FALSE(view.solicited);
        }
    }
    // The same options on a solicitation from an address of its own are answered.
    NeighborSolicitationSpec s = Solicitation();
    s.destination = Ip6("fe80::8");
    s.moreOptions = nonce;
    EXPECT_TRUE(Answer(NeighborSolicitation(s)));
    EXPECT_EQ(TakeInjected().size(), 1u);
}

struct RefusedCase {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
};

TEST_F(NeighborTest, EachFailedAcceptanceTestRefusesTheFrame) {
    const RefusedCase cases[] = {
        {"to all nodes", 38, {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}},
        {"to the solicited-node group of fe80::9", 53, {0x09}},
        {"hop-by-hop header first", 20, {0}},
        {"advertisement", 54, {136}},
        {"echo request", 54, {128}},
        {"code 1", 55, {1}},
        {"target fe80::9", 77, {0x09}},
        {"target fe80::1:8", 74, {0x00, 0x01}},
        // Repeated into the advertisement, so only an IPv6 header is answered.
        {"IP version 4", 14, {0x40}},
        {"IP version 0", 14, {0x00, 0x00}},
    };
    Bytes good = NeighborSolicitation(Solicitation());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frame = good;
        std::copy(c.bytes.begin(), c.bytes.end(), frame.begin() + long(c.offset));
        EXPECT_FALSE(Answer(frame));
        EXPECT_TRUE(TakeInjected().empty());
    }
    EXPECT_TRUE(Answer(good));
    EXPECT_EQ(TakeInjected().size(), 1u);
}

// The filter guarantees 54 bytes; the target address ends at byte 78. A shorter frame is refused
// without a read past its end, even when every byte it has would be accepted.
TEST_F(NeighborTest, FramesShorterThanTheTargetAddressAreRefused) {
    NeighborSolicitationSpec s = Solicitation();
    s.sourceLinkLayerOption = false;
    Bytes full = NeighborSolicitation(s);
    ASSERT_EQ(full.size(), 78u);
    for (size_t length = 54; length < 78; ++length) {
        SCOPED_TRACE(length);
        EXPECT_FALSE(Answer(Bytes(full.begin(), full.begin() + long(length))));
    }
    EXPECT_TRUE(TakeInjected().empty());
    EXPECT_TRUE(Answer(full));
    EXPECT_EQ(TakeInjected().size(), 1u);
}

TEST_F(NeighborTest, AllocationFailureLeavesTheSolicitationToThePath) {
    machine().Faults().FailAllocationsOfTag(kTagGeneral);
    EXPECT_FALSE(Answer(NeighborSolicitation(Solicitation())));
    machine().Faults().ClearAllocationFaults();
    EXPECT_TRUE(TakeInjected().empty());
}

TEST_F(NeighborTest, FullInjectionQueueStillConsumesTheSolicitation) {
    FillInjectQueue();
    EXPECT_TRUE(Answer(NeighborSolicitation(Solicitation())));
    for (const Bytes& frame : TakeInjected()) {
        EXPECT_EQ(frame.size(), 14u);  // only the placeholders
    }
}

}  // namespace
}  // namespace qev::test
