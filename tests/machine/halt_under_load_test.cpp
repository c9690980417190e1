// Halting while every kind of work is in flight: sends at DISPATCH_LEVEL on several processors,
// a process reading, cancelling and writing, responders injecting and the injection DPC
// running, status-text requests arriving. No request may stay uncompleted, nothing may be
// touched after it is freed (the address-sanitizer build) and the pool is empty at unload.
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/machine/device_test_support.h"

namespace qev::test {
namespace {

using namespace std::chrono_literals;

// Puts one adapter at a time under load from several threads, halts it in the middle and checks
// that the books balance, over and over with a fresh adapter. The threads share the adapter id,
// the file handle, a stop flag and atomic counters that the read callbacks also update. Each round
// waits for proof that traffic flows, halts, and only then raises the flag, joins the threads and
// compares reads issued with reads done.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(200us);
    }
    return true;
}

class HaltUnderLoadTest : public DeviceTest {
  protected:
    // The test does not run queued DPCs itself, so it depends on the threaded machine to do so
    // while the senders are busy.
    MachineOptions Options() const override { return ThreadedOptions(); }
};

TEST_F(HaltUnderLoadTest, EveryRequestEndsAndNothingOutlivesTheAdapter) {
    constexpr int kRounds = 40;
    constexpr int kSenders = 3;
    const Ipv4Address client = Ip4("10.9.0.2");
    const Ipv4Address server = Ip4("10.9.0.1");
    Mac ownMac;
    // The question must carry the adapter's own address as its sender for the responder to treat
    // it as coming from the system.
    std::copy(kGuidMac.begin(), kGuidMac.end(), ownMac.begin());
    const Bytes arpForServer = ArpRequest(ownMac, client, server);

    std::atomic<uint64_t> indicated{0};
    machine().OnReceive([&](AdapterId, const uint8_t*, size_t) { ++indicated; });

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        AdapterId id = StartAdapter();
        FileHandle handle = OpenDevice();
        ASSERT_EQ(Control(handle, CtlSetDhcpServer,
                          Concat({Ip("10.9.0.2"), Ip("255.255.255.0"), Ip("10.9.0.1"), Le32(600)}))
                      .status,
                  STATUS_SUCCESS);
        ASSERT_EQ(Control(handle, CtlSetMediaState, Le32(1)).status, STATUS_SUCCESS);

        std::atomic<bool> stop{false};
        // The read callbacks hold references to these counters, so a round must not end before its
        // reads have completed.
        std::atomic<uint64_t> readsIssued{0}, readsDone{0}, readsWithFrame{0}, sends{0};
        std::vector<std::thread> threads;
        for (int s = 0; s < kSenders; ++s) {
            // The index is captured by value because the loop goes on changing it; the three
            // senders use frames of 60, 80 and 100 bytes.
            threads.emplace_back([&, s] {
                Packet plain(PacketSpec::Frame(PlainFrame(60 + 20 * s, uint8_t(s))));
                Packet arp(PacketSpec::Frame(arpForServer));
                while (!stop) {
                    machine().Send(id, plain, DISPATCH_LEVEL);
                    machine().Send(id, arp, DISPATCH_LEVEL);
                    ++sends;
                }
            });
        }
        threads.emplace_back([&] {
            for (uint64_t i = 0; !stop; ++i) {
                // Counted before the read is issued, since its callback may run at once. Otherwise
                // readsDone could pass readsIssued and the unsigned difference below would wrap to
                // a huge number.
                ++readsIssued;
                RequestId r = machine().ReadAsync(handle, 1514, [&](const Completion& c) {
                    readsWithFrame += c.status == STATUS_SUCCESS && c.information > 0;
                    ++readsDone;
                });
                // The cancel may race with a frame completing the same read; either way the
                // callback must count it once.
                if (i % 3 == 0) {
                    machine().Cancel(r);
                }
                // Keep a few reads waiting, not an unbounded number.
                while (!stop && readsIssued - readsDone > 12) {
                    std::this_thread::yield();
                }
            }
        });
        threads.emplace_back([&] {
            Bytes frame = PlainFrame(80, 0x40);
            while (!stop) {
                machine().Write(handle, frame);
            }
        });
        threads.emplace_back([&] {
            while (!stop) {
                machine().DeviceControl(handle, CtlGetStatusText, {}, 128);
            }
        });

        // This counter runs on across rounds, unlike the others, so progress is measured from
        // here. It rises for process writes as well as for injected answers.
        uint64_t indicatedBefore = indicated;
        EXPECT_TRUE(WaitUntil([&] {
            return readsWithFrame > 20 && indicated > indicatedBefore + 20 && sends > 50;
        })) << "the load never got going";

        // The flag is still down here, so the threads keep sending, reading and writing during the
        // halt and after it, which is the overlap under test.
        machine().HaltAdapter(id);
        stop = true;
        for (std::thread& t : threads) {
            t.join();
        }
        // With the threads joined no new read can be issued, so the target stands still while the
        // last callbacks arrive.
        EXPECT_TRUE(WaitUntil([&] { return readsDone == readsIssued; }))
            << readsDone << " of " << readsIssued << " reads completed";
        EXPECT_EQ(machine().PendingRequests(), 0u);
        EXPECT_TRUE(machine().Devices().empty());
        EXPECT_EQ(machine().PoolOf(Tag("QEV5")).live_blocks, 0);
        EXPECT_EQ(machine().PoolOf(Tag("QEVI")).live_blocks, 0);
        ASSERT_TRUE(machine().Violations().empty())
            << ::testing::PrintToString(machine().Violations());
    }
}

}  // namespace
}  // namespace qev::test
