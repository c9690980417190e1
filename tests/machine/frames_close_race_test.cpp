// Sends on several processors while the process closes and reopens the device, round after
// round: a frame captured before a close must never reach a read of a later open.
//
// Each frame carries the number of the open handle at the time its send began. The close of a
// handle is announced before it starts, and the next open waits a while, so that a send that
// began before the announcement finds the device open only in the closing handle's time (a send
// that stalled for the whole wait before the driver saw it would be mistaken; the wait is chosen
// far longer than such a stall).
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tests/machine/device_test_support.h"
#include "tests/machine/frames_fixture.h"

namespace qev::test {
namespace {

class CloseRaceTest : public MachineTest {
  protected:
    MachineOptions Options() const override { return ThreadedOptions(); }
};

// A frame in many small buffers, so that its copy takes long enough for a close to fall inside.
// Its first payload buffer holds the handle number.
PacketSpec SlowFrame(uint32_t handleNumber) {
    constexpr size_t kPieces = 1024;
    constexpr size_t kPieceBytes = 16;
    Bytes frame = EthernetFrame(kPeerMac, kAdapterMac, 0x88B5, Bytes(kPieces * kPieceBytes, 0));
    memcpy(frame.data() + 14, &handleNumber, sizeof(handleNumber));
    PacketSpec spec;
    spec.buffers.emplace_back(frame.begin(), frame.begin() + 14);
    for (size_t i = 0; i < kPieces; ++i) {
        auto start = frame.begin() + long(14 + i * kPieceBytes);
        spec.buffers.emplace_back(start, start + long(kPieceBytes));
    }
    return spec;
}

TEST_F(CloseRaceTest, NoFrameOfAClosedHandleReachesTheNextOne) {
    constexpr uint32_t kRounds = 300;
    constexpr int kSenders = 3;
    constexpr int kReadsPerHandle = 4;
    constexpr auto kClosedFor = std::chrono::milliseconds(5);
    // Media always connected: the closes do not disconnect it.
    AdapterId adapter = StartAdapter({{"MediaStatus", RegistryValue::Integer(1)}});

    std::atomic<uint32_t> current{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&] {
            uint32_t builtFor = current.load();
            auto packet = std::make_unique<Packet>(SlowFrame(builtFor));
            while (!stop) {
                // Built ahead, so that only the send itself lies between the look at the handle
                // number and the driver's test of the device.
                uint32_t now = current.load();
                if (now != builtFor) {
                    builtFor = now;
                    packet = std::make_unique<Packet>(SlowFrame(builtFor));
                    continue;
                }
                machine().Send(adapter, *packet, DISPATCH_LEVEL);
            }
        });
    }

    uint32_t stale = 0;
    uint32_t delivered = 0;
    for (uint32_t round = 0; round < kRounds; ++round) {
        FileHandle handle = OpenDevice();
        for (int r = 0; r < kReadsPerHandle; ++r) {
            Completion c = machine().Read(handle, 65535, {}, std::chrono::milliseconds(200));
            if (c.completed && c.status == STATUS_SUCCESS && c.data.size() >= 18) {
                ++delivered;
                uint32_t sentUnder = 0;
                memcpy(&sentUnder, c.data.data() + 14, sizeof(sentUnder));
                EXPECT_LE(sentUnder, round);
                stale += sentUnder < round;
            }
        }
        // Sends that begin from here on are counted to the next handle.
        current = round + 1;
        ASSERT_EQ(machine().Close(handle), STATUS_SUCCESS);
        std::this_thread::sleep_for(kClosedFor);
    }
    stop = true;
    for (auto& t : senders) {
        t.join();
    }
    EXPECT_EQ(stale, 0u) << "frames of a closed handle read by a later one";
    EXPECT_GT(delivered, kRounds);
}

}  // namespace
}  // namespace qev::test
