// Sends on several processors while the process closes and reopens the device, round after
// round: a frame captured before a close must never reach a read of a later open.
//
// Each frame carries the number of the open handle at the time its send began. The close of a
// handle is announced before it starts, and the next open waits until every send that began
// before the announcement has returned: such a send can have found the device open only in the
// closing handle's time.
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
    // Media always connected: the closes do not disconnect it.
    AdapterId adapter = StartAdapter({{"MediaStatus", RegistryValue::Integer(1)}});

    std::atomic<uint32_t> current{0};
    std::atomic<bool> stop{false};
    // Per sender: 1 + the handle number of the send under way, 0 between sends.
    std::atomic<uint32_t> inFlight[kSenders] = {};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            uint32_t builtFor = current.load();
            auto packet = std::make_unique<Packet>(SlowFrame(builtFor));
            while (!stop) {
                inFlight[s] = builtFor + 1;
                // Announced first, looked at after: either the close's wait sees this send, or
                // this send sees the close's announcement and is built anew.
                if (current.load() != builtFor) {
                    inFlight[s] = 0;
                    builtFor = current.load();
                    packet = std::make_unique<Packet>(SlowFrame(builtFor));
                    continue;
                }
                machine().Send(adapter, *packet, DISPATCH_LEVEL);
                inFlight[s] = 0;
            }
        });
    }
    auto sendsOfHandleUnderWay = [&](uint32_t round) {
        for (auto& slot : inFlight) {
            uint32_t value = slot.load();
            if (value != 0 && value - 1 <= round) {
                return true;
            }
        }
        return false;
    };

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
        // A read completed by a send on another processor may still hold the file: its close
        // comes after that completion, as on the real I/O manager.
        ASSERT_TRUE(machine().WaitForClose(handle, std::chrono::seconds(10)));
        while (sendsOfHandleUnderWay(round)) {
            std::this_thread::yield();
        }
    }
    stop = true;
    for (auto& t : senders) {
        t.join();
    }
    EXPECT_EQ(stale, 0u) << "frames of a closed handle read by a later one";
    EXPECT_GT(delivered, kRounds);
}

// Reader threads keep issuing reads while the process closes its last handle, so that a read
// issued before the close can reach the driver after the file's cleanup. With the media down
// nothing but the driver ends such a read: round after round, the close must follow and the
// device be free for the next open.
TEST_F(CloseRaceTest, ReadsRacingTheLastCloseNeverHoldTheDevice) {
    constexpr uint32_t kRounds = 2000;
    constexpr int kReaders = 2;
    StartAdapter();
    // Shared with the completions, which may run after the test body on another thread.
    struct State {
        std::atomic<FileHandle> handle{0};
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> issued{0};
        std::atomic<uint64_t> late{0};  // reached the driver after the cleanup
        std::atomic<uint64_t> unexpected{0};
    };
    auto state = std::make_shared<State>();
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([this, state] {
            while (!state->stop) {
                FileHandle handle = state->handle.load();
                if (handle == 0) {
                    std::this_thread::yield();
                    continue;
                }
                machine().ReadAsync(handle, 1514, [state](const Completion& c) {
                    switch (c.status) {
                        case STATUS_FILE_CLOSED:
                            ++state->late;
                            break;
                        case STATUS_CANCELLED:       // waiting when the cleanup came
                        case STATUS_INVALID_HANDLE:  // issued after the close
                        case STATUS_UNSUCCESSFUL:    // the read queue was full
                            break;
                        default:
                            ++state->unexpected;
                    }
                });
                ++state->issued;
            }
        });
    }

    uint32_t held = 0;
    for (uint32_t round = 0; round < kRounds && held == 0; ++round) {
        FileHandle handle = 0;
        NTSTATUS open = machine().Open(LinkNameOf(kGuid), Identity::Administrator, &handle);
        if (open != STATUS_SUCCESS) {
            ADD_FAILURE() << "round " << round << ": the device is held (open: 0x" << std::hex
                          << uint32_t(open) << ")";
            ++held;
            break;
        }
        // Close after a few reads, a different number each round, so that the close falls at
        // every point of a read's way in.
        uint64_t target = state->issued.load() + 1 + round % 8;
        state->handle = handle;
        while (state->issued.load() < target) {
            std::this_thread::yield();
        }
        EXPECT_EQ(machine().Close(handle), STATUS_SUCCESS);
        if (!machine().WaitForClose(handle, std::chrono::seconds(10))) {
            ADD_FAILURE() << "round " << round << ": the close never followed the cleanup";
            ++held;
        }
    }
    state->stop = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(held, 0u);
    EXPECT_EQ(state->unexpected.load(), 0u);
    EXPECT_EQ(machine().PendingRequests(), 0u);
    // How often the race was won is the machine's business; it is shown, not asserted.
    RecordProperty("late_reads", int(state->late.load()));
}

}  // namespace
}  // namespace qev::test
