// The ARP responder: what it answers, what it refuses, and the reply it builds.
#include "tests/unit/proto_fixture.h"

namespace qev::test {
namespace {

class ArpTest : public ProtoTest {
  protected:
    // The fixture's own set-up has to run before adapter_ is configured here.
    void SetUp() override {
        ProtoTest::SetUp();
        ConfigurePointToPoint(adapter_, NetOrder(Ip4("192.168.7.2")), NetOrder(Ip4("192.168.7.1")));
    }

    // With the routed parameter set, as the filter passes it. The frame sits in a block of
    // exactly 42 bytes.
    BOOLEAN AnswerRouted(const Bytes& frame) {
        ExactBuffer exact(frame);
        return AnswerArpRequest(adapter_, exact.data(), adapter_->RoutedLocalIp,
                                adapter_->RoutedRemoteNet, adapter_->RoutedRemoteMask,
                                adapter_->RoutedOutboundHeader);
    }
    // The same routine with the DHCP parameter set. The mask of all ones narrows the remote
    // network to one address, so a target matches when it equals DhcpServerIp exactly, and the
    // reply carries DhcpServerMac.
    BOOLEAN AnswerDhcp(const Bytes& frame) {
        ExactBuffer exact(frame);
        return AnswerArpRequest(adapter_, exact.data(), adapter_->DhcpClientIp,
                                adapter_->DhcpServerIp, 0xFFFFFFFFu, adapter_->DhcpServerMac);
    }

    // The reply is a well formed 42-byte ARP reply from `replyMac` for `asked`, to the system.
    void ExpectReply(const Bytes& reply, const Mac& replyMac, const char* asked,
                     const char* sender) {
        // The size is asserted before the frame is parsed. An ASSERT in a helper leaves just the
        // helper, so the calling test carries on after a failure here.
        ASSERT_EQ(reply.size(), 42u);
        ArpView view;
        ASSERT_EQ(ParseArpFrame(reply, &view), "");
        EXPECT_EQ(view.ethernet.destination, kAdapterMac);
        EXPECT_EQ(view.ethernet.source, replyMac);
        EXPECT_EQ(view.arp.operation, 2);
        EXPECT_EQ(view.arp.senderMac, replyMac);
        // Sender and target swap roles in a reply: the address that was asked for becomes the
        // sender, and the asker's address becomes the target.
        EXPECT_EQ(view.arp.senderIp, Ip4(asked));
        EXPECT_EQ(view.arp.targetMac, kAdapterMac);
        EXPECT_EQ(view.arp.targetIp, Ip4(sender));
    }
};

TEST_F(ArpTest, PointToPointReplyByteForByte) {
    Bytes request = ArpRequest(kAdapterMac, Ip4("192.168.7.2"), Ip4("192.168.7.1"));
    ASSERT_TRUE(AnswerRouted(request));
    EXPECT_EQ(ToHex(TakeOnlyInjected()),
              ToHex(Hex("00 FF 12 34 56 78 00 FF 13 34 56 78 08 06 00 01 08 00 06 04 00 02"
                        "00 FF 13 34 56 78 C0 A8 07 01 00 FF 12 34 56 78 C0 A8 07 02")));
    // The working buffer is freed; the reply waits as one injected frame.
    EXPECT_EQ(machine().PoolOf(kTagGeneral).live_blocks, 2);  // the record and the queue
}

struct TargetCase {
    const char* target;
    bool answered;
};

TEST_F(ArpTest, SubnetAnswersEveryRemoteAddressButTheSystemsOwn) {
    ASSERT_TRUE(ConfigureSubnet(adapter_, NetOrder(Ip4("192.168.7.2")),
                                NetOrder(Ip4("192.168.7.0")), NetOrder(Ip4("255.255.255.0"))));
    const TargetCase cases[] = {
        {"192.168.7.9", true},  {"192.168.7.255", true}, {"192.168.7.0", true},
        {"192.168.8.1", false}, {"192.168.7.2", false},  // gratuitous: target is the sender
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(AnswerRouted(ArpRequest(kAdapterMac, Ip4("192.168.7.2"), Ip4(c.target))),
                  c.answered ? TRUE : FALSE);
        std::vector<Bytes> injected = TakeInjected();
        // Asserted, not expected, because injected[0] below must exist.
        ASSERT_EQ(injected.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            ExpectReply(injected[0], kRemoteMac, c.target, "192.168.7.2");
        }
    }
}

struct DhcpArpCase {
    const char* client;  // DhcpClientIp
    const char* sender;  // the request's sender protocol address
    const char* target;
    bool answered;
};

TEST_F(ArpTest, DhcpModeAnswersOnlyTheServerForTheClient) {
    const DhcpArpCase cases[] = {
        {"192.168.50.10", "192.168.50.10", "192.168.50.1", true},
        {"192.168.50.10", "192.168.50.10", "192.168.50.2", false},
        {"192.168.50.10", "192.168.50.11", "192.168.50.1", false},
        {"192.168.50.10", "0.0.0.0", "192.168.50.1", false},  // an address probe
        {"0.0.0.0", "0.0.0.0", "192.168.50.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.client) + " " + c.sender + " -> " + c.target);
        // Cleared first, so that each case runs on its own client address and nothing is left from
        // the case before.
        ResetAddressSettings(adapter_);
        ConfigureDhcpServer(adapter_, NetOrder(Ip4(c.client)), NetOrder(Ip4("255.255.255.0")),
                            NetOrder(Ip4("192.168.50.1")), 60);
        EXPECT_EQ(AnswerDhcp(ArpRequest(kAdapterMac, Ip4(c.sender), Ip4(c.target))),
                  c.answered ? TRUE : FALSE);
        std::vector<Bytes> injected = TakeInjected();
        ASSERT_EQ(injected.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            ExpectReply(injected[0], kDefaultServerMac, c.target, c.sender);
        }
    }
}

// An overlay: `bytes` replace the frame's content from `offset`, counted from the start of the
// Ethernet header. The ARP part begins at 14, which puts the operation at 20, the sender MAC at
// 22, the sender address at 28 and the target address at 38.
struct Mutation {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
};

// Each acceptance test on its own: the request stays valid but for one field.
TEST_F(ArpTest, EachFailedAcceptanceTestRefusesTheFrame) {
    const Mutation cases[] = {
        {"EtherType IPv4", 12, {0x08, 0x00}},
        {"Ethernet source another MAC", 6, {0x00, 0xFF, 0x12, 0x34, 0x56, 0x79}},
        {"sender MAC differs from the source", 22, {0x00, 0xFF, 0x12, 0x34, 0x56, 0x79}},
        {"unicast destination", 0, {0x00, 0xFF, 0x13, 0x34, 0x56, 0x78}},
        {"operation reply", 20, {0x00, 0x02}},
        {"hardware type 6", 14, {0x00, 0x06}},
        {"hardware length 8", 18, {8}},
        {"protocol type IPv6", 16, {0x86, 0xDD}},
        {"protocol length 16", 19, {16}},
        {"sender IPv4 address another", 28, {192, 168, 7, 3}},
        {"target outside the remote network", 38, {192, 168, 7, 9}},
        {"target equal to the sender", 38, {192, 168, 7, 2}},
    };
    Bytes good = ArpRequest(kAdapterMac, Ip4("192.168.7.2"), Ip4("192.168.7.1"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case keeps the changes from adding up.
        Bytes frame = good;
        std::copy(c.bytes.begin(), c.bytes.end(), frame.begin() + long(c.offset));
        EXPECT_FALSE(AnswerRouted(frame));
        EXPECT_TRUE(TakeInjected().empty());
    }
    // The untouched request is answered, so each refusal above is that field's doing.
    EXPECT_TRUE(AnswerRouted(good));
    EXPECT_EQ(TakeInjected().size(), 1u);
}

TEST_F(ArpTest, TargetHardwareAddressIsNotExamined) {
    Bytes request = ArpRequest(kAdapterMac, Ip4("192.168.7.2"), Ip4("192.168.7.1"));
    // Bytes 32 to 37 are the target MAC, the field a requester is asking to have filled in.
    // Whatever it holds, the reply is the usual one.
    std::fill(request.begin() + 32, request.begin() + 38, 0xEE);
    ASSERT_TRUE(AnswerRouted(request));
    ExpectReply(TakeOnlyInjected(), kRemoteMac, "192.168.7.1", "192.168.7.2");
}

// TRUE means that the request was the responder's to handle, not that a reply was sent. With no
// memory for the reply the request is still consumed, and nothing is injected.
TEST_F(ArpTest, AllocationFailureStillConsumesTheRequest) {
    machine().Faults().FailAllocationsOfTag(kTagGeneral);
    EXPECT_TRUE(AnswerRouted(ArpRequest(kAdapterMac, Ip4("192.168.7.2"), Ip4("192.168.7.1"))));
    machine().Faults().ClearAllocationFaults();
    EXPECT_TRUE(TakeInjected().empty());
}

TEST_F(ArpTest, FullInjectionQueueStillConsumesTheRequest) {
    FillInjectQueue();
    EXPECT_TRUE(AnswerRouted(ArpRequest(kAdapterMac, Ip4("192.168.7.2"), Ip4("192.168.7.1"))));
    for (const Bytes& frame : TakeInjected()) {
        // A reply would be 42 bytes long, so its size would tell it from the placeholders.
        EXPECT_EQ(frame.size(), 14u);  // only the placeholders
    }
    // With the queue drained, a block still counted here would be the reply that found no room.
    EXPECT_EQ(machine().PoolOf(kTagInjected).live_blocks, 0);
}

}  // namespace
}  // namespace qev::test
