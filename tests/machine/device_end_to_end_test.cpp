// A process drives the adapter as a VPN client would: it opens the device, configures the DHCP
// server and connects the media; the system's DHCP exchange and ARP for the server are answered
// inside the driver and never reach the process, while ordinary traffic flows both ways. Two
// adapters carry traffic at once and go away cleanly.
#include <atomic>
#include <thread>

#include "tests/machine/device_test_support.h"

namespace qev::test {
namespace {

// Plays both sides of the adapter: the system, which sends frames and receives what the driver
// indicates, and the process, which configures the device and then reads and writes. Exchange()
// carries the system's side, from a sent frame to the driver's answers. The first test checks
// those answers field by field and then the driver's counters, to show that the process saw none
// of it. The second runs a sender, a reader and a writer thread for each of two adapters and tells
// their traffic apart by frame length.
class DeviceEndToEndTest : public DeviceTest {
  protected:
    static Mac OwnMac() {
        Mac mac;
        std::copy(kGuidMac.begin(), kGuidMac.end(), mac.begin());
        return mac;
    }
    // Sends one frame and returns what the driver indicated in answer.
    std::vector<Bytes> Exchange(AdapterId id, const Bytes& frame) {
        EXPECT_EQ(SendFrame(id, frame), NDIS_STATUS_SUCCESS);
        // The driver's answers are indicated from queued DPCs, so these must run before the
        // received frames are taken; otherwise an answer could be missed and turn up in the next
        // exchange.
        machine().RunQueuedDpcs();
        std::vector<Bytes> frames;
        for (const ReceivedFrame& r : machine().TakeReceived(id)) {
            frames.push_back(r.Frame());
        }
        return frames;
    }
};

TEST_F(DeviceEndToEndTest, DhcpAndArpAreAnsweredInsideTheDriver) {
    AdapterId id = StartAdapter();
    FileHandle handle = OpenDevice();
    // Option 6 carries DNS servers. The driver gets it as ready-made bytes and must hand it on in
    // its replies.
    const Bytes extra = DhcpOption(6, Ip("10.8.0.53"));
    // The adapter's address, the mask, the server's address and the lease in seconds, here a day.
    // This has to come before the options, which are refused while no server is set.
    ASSERT_EQ(Control(handle, CtlSetDhcpServer,
                      Concat({Ip("10.8.0.2"), Ip("255.255.255.0"), Ip("10.8.0.1"), Le32(86400)}))
                  .status,
              STATUS_SUCCESS);
    ASSERT_EQ(Control(handle, CtlSetDhcpOptions, extra).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(handle, CtlSetMediaState, Le32(1)).status, STATUS_SUCCESS);

    DhcpClientMessage client;
    client.clientMac = OwnMac();
    client.xid = 0x1234ABCD;
    struct Step {
        Bytes request;
        uint8_t replyType;
    };
    // DHCP message types: a discover is answered by an offer, 2, and a request by an
    // acknowledgement, 5.
    const Step steps[] = {{DhcpDiscover(client), 2}, {DhcpRequest(client), 5}};
    for (const Step& step : steps) {
        SCOPED_TRACE(int(step.replyType));
        std::vector<Bytes> replies = Exchange(id, step.request);
        ASSERT_EQ(replies.size(), 1u);
        DhcpFrameView view;
        ASSERT_EQ(ParseDhcpFrame(replies[0], &view), "");
        ASSERT_TRUE(view.bootp.messageType.has_value());
        EXPECT_EQ(*view.bootp.messageType, step.replyType);
        // A client matches replies to its request by this number, so it must come back unchanged.
        EXPECT_EQ(view.bootp.xid, client.xid);
        EXPECT_EQ(view.bootp.yiaddr, Ip4("10.8.0.2"));
        EXPECT_EQ(view.ip.source, Ip4("10.8.0.1"));
        // The server exists only inside the driver, so its hardware address is made up. The ARP
        // reply below must give the same one, or the system would address the server differently
        // from how it answered.
        EXPECT_EQ(view.ethernet.source, Mac({0x00, 0xFF, 0x0C, 0x1B, 0x2C, 0x3D}));
        const DhcpOptionView* dns = view.bootp.Find(6);
        ASSERT_NE(dns, nullptr);
        EXPECT_EQ(dns->value, Ip("10.8.0.53"));
    }

    std::vector<Bytes> arp = Exchange(id, ArpRequest(OwnMac(), Ip4("10.8.0.2"), Ip4("10.8.0.1")));
    ASSERT_EQ(arp.size(), 1u);
    ArpView reply;
    ASSERT_EQ(ParseArpFrame(arp[0], &reply), "");
    EXPECT_EQ(reply.arp.operation, 2);
    EXPECT_EQ(reply.arp.senderIp, Ip4("10.8.0.1"));
    EXPECT_EQ(reply.arp.senderMac, Mac({0x00, 0xFF, 0x0C, 0x1B, 0x2C, 0x3D}));
    EXPECT_EQ(reply.arp.targetMac, OwnMac());

    // None of that reached the process; ordinary traffic still does, both ways.
    std::string text = StatusText(handle);
    // The zeros show that the three requests were neither queued for the process nor counted as
    // sent.
    EXPECT_EQ(FieldOf(text, "PktQ"), "0,0,64") << text;
    EXPECT_EQ(FieldOf(text, "Tx"), "0,0") << text;
    Bytes outbound = PlainFrame(120, 3);
    // An ordinary frame gets no answer from the driver; it waits in the queue for the read below.
    EXPECT_TRUE(Exchange(id, outbound).empty());
    Completion read = machine().Read(handle, 1514);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.data, outbound);
    Bytes inbound = PlainFrame(70, 9);
    EXPECT_EQ(machine().Write(handle, inbound).status, STATUS_SUCCESS);
    std::vector<ReceivedFrame> received = machine().TakeReceived(id);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].Frame(), inbound);
    // Only the process's write counts as received: the two DHCP replies and the ARP reply
    // indicated earlier are left out.
    EXPECT_EQ(FieldOf(StatusText(handle), "Rx"), "1,0");
}

class TwoAdaptersTest : public DeviceTest {
  protected:
    // The test calls into the machine from six threads at once, so it takes the threaded options
    // in place of the default ones.
    MachineOptions Options() const override { return ThreadedOptions(); }
};

TEST_F(TwoAdaptersTest, CarryTrafficAtOnceAndHaltCleanly) {
    constexpr int kFrames = 300;
    const char* names[] = {kGuid, kOtherGuid};
    AdapterId ids[2];
    FileHandle handles[2];
    for (int a = 0; a < 2; ++a) {
        ids[a] = StartAdapter({{"MediaStatus", RegistryValue::Integer(1)}}, names[a]);
        handles[a] = OpenDevice(names[a]);
    }
    std::atomic<int> delivered[2] = {0, 0};
    std::atomic<int> mixedUp{0};
    std::vector<std::thread> threads;
    for (int a = 0; a < 2; ++a) {
        // The loop variable is captured by value because it changes while the threads run. The
        // rest is captured by reference and outlives them, as they are joined below.
        threads.emplace_back([&, a] {
            for (int i = 0; i < kFrames; ++i) {
                // Never more than half the frame queue waiting, so that none is dropped.
                while (std::stoi(FieldOf(StatusText(handles[a]), "PktQ")) >= 32) {
                    std::this_thread::yield();
                }
                // The length names the adapter: 64 bytes for the first and 164 for the second. The
                // fill value wraps after 255, which does no harm because only lengths are
                // compared.
                EXPECT_EQ(SendFrame(ids[a], PlainFrame(64 + a * 100, uint8_t(i)), DISPATCH_LEVEL),
                          NDIS_STATUS_SUCCESS);
            }
        });
        threads.emplace_back([&, a] {
            for (int i = 0; i < kFrames; ++i) {
                Completion c = machine().Read(handles[a], 1514);
                if (c.status != STATUS_SUCCESS) {
                    // A failed read uses up its round, so it shows later as a delivered count
                    // below 300.
                    continue;
                }
                ++delivered[a];
                mixedUp += c.data.size() != size_t(64 + a * 100);
            }
        });
        threads.emplace_back([&, a] {
            for (int i = 0; i < kFrames; ++i) {
                // The status is not looked at here; a lost write shows in the count of received
                // frames after the join.
                machine().Write(handles[a], PlainFrame(80 + a, uint8_t(i)));
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(delivered[0], kFrames);
    EXPECT_EQ(delivered[1], kFrames);
    EXPECT_EQ(mixedUp, 0);
    for (int a = 0; a < 2; ++a) {
        std::vector<ReceivedFrame> received = machine().TakeReceived(ids[a]);
        EXPECT_EQ(received.size(), size_t(kFrames));
        for (const ReceivedFrame& r : received) {
            EXPECT_EQ(r.Frame().size(), size_t(80 + a));
        }
    }
    // Halted only after the join, when no thread uses the handles or sends any more.
    for (AdapterId id : ids) {
        machine().HaltAdapter(id);
    }
    EXPECT_TRUE(machine().Devices().empty());
}

}  // namespace
}  // namespace qev::test
