// The process rewriting its settings while the system sends. The filters read the settings
// without a lock, so a frame may meet the old values or the new ones; either way a frame that is
// no request to the driver is never answered, and nothing is lost from the accounting. In the
// thread-sanitizer build this also checks that every such read is one the driver means to race.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/machine/device_test_support.h"
#include "tests/machine/frames_fixture.h"

namespace qev::test {
namespace {

class SettingsRaceTest : public FramePathTest {
  protected:
    MachineOptions Options() const override { return ThreadedOptions(); }
};

struct RewriteCase {
    const char* name;
    ULONG code;
    Bytes first;
    Bytes second;
    bool framesAlwaysPass;  // neither value set drops the frame
};

TEST_F(SettingsRaceTest, ForeignArpIsNeverAnsweredWhileTheSettingsChange) {
    constexpr uint32_t kFrames = 3000;
    // Asked by an address that is neither the DHCP client nor the routed local address.
    Packet foreignArp(
        PacketSpec::Frame(ArpRequest(kAdapterMac, Ip4("10.9.0.77"), Ip4("10.9.0.1"))));

    const RewriteCase cases[] = {
        {"dhcp server moves", CtlSetDhcpServer,
         Concat({Ip("10.9.0.2"), Ip("255.255.255.0"), Ip("10.9.0.1"), Le32(600)}),
         Concat({Ip("10.9.0.2"), Ip("255.255.255.0"), Ip("10.9.0.3"), Le32(60)}), true},
        {"point-to-point remote moves", CtlSetPointToPoint,
         Concat({Ip("10.9.0.2"), Ip("10.9.0.1")}), Concat({Ip("10.9.0.2"), Ip("10.9.0.3")}), false},
        {"subnet widens", CtlSetSubnet,
         Concat({Ip("10.9.0.2"), Ip("10.9.0.0"), Ip("255.255.255.0")}),
         Concat({Ip("10.9.0.2"), Ip("10.8.0.0"), Ip("255.254.0.0")}), false},
    };
    for (const RewriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Control(c.code, c.first).status, STATUS_SUCCESS);
        uint32_t txBefore = Counter(OID_GEN_XMIT_OK) + Counter(OID_GEN_XMIT_ERROR);
        uint64_t injectedBefore = machine().PoolOf(Tag("QEVI")).total_allocations;

        std::atomic<bool> stop{false};
        std::atomic<uint32_t> refusedSettings{0};
        std::thread process([&] {
            while (!stop) {
                refusedSettings += Control(c.code, c.second).status != STATUS_SUCCESS;
                refusedSettings += Control(c.code, c.first).status != STATUS_SUCCESS;
            }
        });
        for (uint32_t i = 0; i < kFrames; ++i) {
            machine().Send(adapter_, foreignArp, DISPATCH_LEVEL);
        }
        stop = true;
        process.join();

        EXPECT_EQ(refusedSettings.load(), 0u);
        EXPECT_EQ(machine().PoolOf(Tag("QEVI")).total_allocations, injectedBefore);
        EXPECT_TRUE(machine().Received(adapter_).empty());
        uint32_t counted = Counter(OID_GEN_XMIT_OK) + Counter(OID_GEN_XMIT_ERROR) - txBefore;
        if (c.framesAlwaysPass) {
            EXPECT_EQ(counted, kFrames);
        } else {
            EXPECT_LE(counted, kFrames);
        }

        // A fresh handle for the next case: its settings and queued frames end with this one.
        ASSERT_EQ(machine().Close(handle_), STATUS_SUCCESS);
        handle_ = OpenDevice();
        ASSERT_EQ(Control(CtlSetMediaState, {1, 0, 0, 0}).status, STATUS_SUCCESS);
    }
}

// IPv4 and IPv6 traffic in routed mode and DHCP requests while the process rewrites the
// settings behind them: every frame meets one version of the settings, never a mix or the
// half-written state between two versions. Each case names what the process may read (nothing,
// in all of them but the routed one, where only bare packets may come) and what every injected
// answer must look like.
class TornSettingsTest : public SettingsRaceTest {
  protected:
    struct Outcome {
        uint32_t read = 0;     // frames the process read
        uint32_t unfit = 0;    // of them, frames that no version of the settings lets through
        uint32_t answers = 0;  // answers indicated to the system
        uint32_t mixed = 0;    // of them, answers that match no version of the settings
    };

    // Sends the frames round-robin from three processors at DISPATCH_LEVEL while `rewrite` runs
    // in a loop, and judges what comes out.
    Outcome Run(const std::vector<Bytes>& frames, const std::function<void(int)>& rewrite,
                const std::function<bool(const Bytes&)>& readFits,
                const std::function<bool(const Bytes&)>& answerFits) {
        constexpr int kSenders = 3;
        constexpr uint32_t kFramesPerSender = 1500;
        machine().TakeReceived(adapter_);
        std::atomic<bool> stop{false};
        std::atomic<bool> sendersDone{false};
        Outcome outcome;

        std::thread process([&] {
            for (int i = 0; !stop; ++i) {
                rewrite(i);
            }
        });
        std::thread reader([&] {
            for (;;) {
                bool last = sendersDone.load();
                // A read still waiting at the timeout stays queued (the close at the end cancels
                // it); once 16 wait, reads are refused at once.
                Completion c = machine().Read(handle_, 1514, {}, std::chrono::milliseconds(20));
                if (c.completed && c.status == STATUS_SUCCESS) {
                    ++outcome.read;
                    outcome.unfit += !readFits(c.data);
                } else if (last) {
                    return;
                }
            }
        });
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([&, s] {
                std::vector<std::unique_ptr<Packet>> packets;
                for (const Bytes& f : frames) {
                    packets.push_back(std::make_unique<Packet>(PacketSpec::Frame(f)));
                }
                for (uint32_t i = 0; i < kFramesPerSender; ++i) {
                    machine().Send(adapter_, *packets[(i + uint32_t(s)) % packets.size()],
                                   DISPATCH_LEVEL);
                }
            });
        }
        for (auto& t : senders) {
            t.join();
        }
        sendersDone = true;
        reader.join();
        stop = true;
        process.join();

        // Answers still queued are freed by the close: only what was indicated is judged.
        for (const ReceivedFrame& r : machine().TakeReceived(adapter_)) {
            ++outcome.answers;
            outcome.mixed += !answerFits(r.Frame());
        }
        EXPECT_EQ(machine().Close(handle_), STATUS_SUCCESS);
        handle_ = OpenDevice();
        EXPECT_EQ(Control(CtlSetMediaState, {1, 0, 0, 0}).status, STATUS_SUCCESS);
        return outcome;
    }
};

Bytes RoutedIpv4(uint8_t seed) {
    Bytes packet(84, seed);
    packet[0] = 0x45;
    return EthernetFrame(kRemoteMac, kAdapterMac, 0x0800, packet);
}
Bytes RoutedIpv6() {
    Ipv6Header ip;
    ip.nextHeader = 59;
    ip.source = Ip6("fe80::2ff:aff:fe1b:2c3d");
    ip.destination = Ip6("fe80::8");
    return EthernetFrame(kRemoteMac, kAdapterMac, 0x86DD, Ipv6Packet(ip, Bytes(40, 0x66)));
}
Bytes SolicitationForRemote() {
    NeighborSolicitationSpec ns;
    ns.sourceMac = kAdapterMac;
    ns.source = Ip6("fe80::2ff:aff:fe1b:2c3d");
    ns.destination = Ip6("ff02::1:ff00:8");
    ns.target = Ip6("fe80::8");
    return NeighborSolicitation(ns);
}
Bytes Discover() {
    DhcpClientMessage m;
    m.clientMac = kAdapterMac;
    m.xid = 0x5EED;
    return DhcpDiscover(m);
}

TEST_F(TornSettingsTest, RoutedFramesMeetOneVersionOfTheSettings) {
    const Bytes pointToPoint = Concat({Ip("10.9.0.2"), Ip("10.9.0.1")});
    // A remote network that holds 10.9.0.1 too: the same frames pass, the same ARP is answered.
    const Bytes subnet = Concat({Ip("10.9.0.2"), Ip("10.8.0.0"), Ip("255.254.0.0")});
    ASSERT_EQ(Control(CtlSetPointToPoint, pointToPoint).status, STATUS_SUCCESS);
    const std::vector<Bytes> frames = {RoutedIpv4(1),
                                       ArpRequest(kAdapterMac, Ip4("10.9.0.2"), Ip4("10.9.0.1")),
                                       SolicitationForRemote(), RoutedIpv6(), RoutedIpv4(2)};
    Outcome o = Run(
        frames,
        [&](int i) {
            if (i % 2 == 0) {
                Control(CtlSetSubnet, subnet);
            } else {
                Control(CtlSetPointToPoint, pointToPoint);
            }
        },
        // Only bare IP packets: never a whole frame, never the ARP or the solicitation.
        [](const Bytes& data) {
            return (data.size() == 84 && data[0] == 0x45) ||
                   (data.size() == 80 && (data[0] >> 4) == 6 && data[6] == 59);
        },
        // ARP replies and advertisements name the remote MAC address.
        [](const Bytes& frame) {
            ArpView arp;
            if (ParseArpFrame(frame, &arp) == "") {
                return arp.arp.senderMac == kRemoteMac && arp.arp.senderIp == Ip4("10.9.0.1");
            }
            NeighborAdvertisementView advert;
            return ParseNeighborAdvertisement(frame, &advert) == "" &&
                   advert.ethernet.source == kRemoteMac && advert.targetLinkLayer == kRemoteMac;
        });
    EXPECT_GT(o.read, 0u);
    EXPECT_EQ(o.unfit, 0u) << "frames that passed the half-written routed settings";
    EXPECT_GT(o.answers, 0u);
    EXPECT_EQ(o.mixed, 0u);
}

struct DhcpVersion {
    Ipv4Address client, mask, server;
    uint32_t lease;
};

bool OfferOf(const Bytes& frame, const DhcpVersion& v) {
    DhcpFrameView offer;
    if (ParseDhcpFrame(frame, &offer) != "" || offer.bootp.messageType != 2) {
        return false;
    }
    const DhcpOptionView* mask = offer.bootp.Find(1);
    const DhcpOptionView* server = offer.bootp.Find(54);
    const DhcpOptionView* lease = offer.bootp.Find(51);
    return mask != nullptr && server != nullptr && lease != nullptr &&
           offer.bootp.yiaddr == v.client && offer.bootp.siaddr == v.server &&
           offer.ip.source == v.server && Bytes(v.mask.begin(), v.mask.end()) == mask->value &&
           Bytes(v.server.begin(), v.server.end()) == server->value &&
           lease->value == Bytes({uint8_t(v.lease >> 24), uint8_t(v.lease >> 16),
                                  uint8_t(v.lease >> 8), uint8_t(v.lease)});
}

TEST_F(TornSettingsTest, OffersCarryOneVersionOfTheServerSettings) {
    const DhcpVersion first = {Ip4("10.9.0.2"), Ip4("255.255.255.0"), Ip4("10.9.0.1"), 600};
    const DhcpVersion second = {Ip4("10.7.0.9"), Ip4("255.255.0.0"), Ip4("10.7.0.1"), 60};
    auto input = [](const DhcpVersion& v) {
        return Concat({Bytes(v.client.begin(), v.client.end()), Bytes(v.mask.begin(), v.mask.end()),
                       Bytes(v.server.begin(), v.server.end()), Le32(v.lease)});
    };
    ASSERT_EQ(Control(CtlSetDhcpServer, input(first)).status, STATUS_SUCCESS);
    Outcome o = Run(
        {Discover()}, [&](int i) { Control(CtlSetDhcpServer, input(i % 2 == 0 ? second : first)); },
        // Every DISCOVER is the server's, in either version: none reaches the process.
        [](const Bytes&) { return false; },
        [&](const Bytes& frame) { return OfferOf(frame, first) || OfferOf(frame, second); });
    EXPECT_EQ(o.read, 0u) << "DISCOVERs that met the server half configured";
    EXPECT_GT(o.answers, 0u);
    EXPECT_EQ(o.mixed, 0u) << "OFFERs with a mix of both versions";
}

TEST_F(TornSettingsTest, OffersCarryOneVersionOfTheExtraOptions) {
    const Bytes longer = DhcpOption(224, Bytes(120, 'a'));
    const Bytes shorter = DhcpOption(225, Bytes(40, 'b'));
    ASSERT_EQ(Control(CtlSetDhcpServer,
                      Concat({Ip("10.9.0.2"), Ip("255.255.255.0"), Ip("10.9.0.1"), Le32(600)}))
                  .status,
              STATUS_SUCCESS);
    ASSERT_EQ(Control(CtlSetDhcpOptions, longer).status, STATUS_SUCCESS);
    auto carries = [](const Bytes& frame, const Bytes& option) {
        DhcpFrameView offer;
        if (ParseDhcpFrame(frame, &offer) != "" || offer.bootp.messageType != 2) {
            return false;
        }
        // The extra options stand between the netmask option and the end option.
        const Bytes& all = offer.bootp.optionBytes;
        size_t at = 3 + 6 + 6 + 6;
        return all.size() >= at + option.size() + 1 &&
               Bytes(all.begin() + long(at), all.begin() + long(at + option.size())) == option &&
               all[at + option.size()] == 0xFF;
    };
    Outcome o = Run(
        {Discover()}, [&](int i) { Control(CtlSetDhcpOptions, i % 2 == 0 ? shorter : longer); },
        [](const Bytes&) { return false; },
        [&](const Bytes& frame) { return carries(frame, longer) || carries(frame, shorter); });
    EXPECT_EQ(o.read, 0u);
    EXPECT_GT(o.answers, 0u);
    EXPECT_EQ(o.mixed, 0u) << "OFFERs whose extra options were torn";
}

}  // namespace
}  // namespace qev::test
