// The I/O manager's cancel protocol and exactly-once completion under races.
#include "tests/platform/test_drivers.h"

namespace qev::test {
namespace {

// Parks reads in a driver's queue and completes them from two sides: CancelRead, called when the
// machine cancels a read, and TakeAndComplete, which plays the driver's own path. Both look for
// the request under mu, and the one that clears its slot completes it, so the two can't both do
// so. Counts land in a CancelSeen that SetUp publishes through g_seen, since a cancel routine gets
// no context argument.
struct CancelSeen {
    std::mutex mu;
    std::vector<PIRP> queue;  // the driver's waiting requests; a taken slot is NULL
    std::atomic<int> completed_by_routine{0};
    std::atomic<int> calls{0};
    std::atomic<int> wrong_irql{0};
    std::atomic<int> not_flagged{0};
    std::atomic<int> routine_still_set{0};
};
CancelSeen* g_seen = nullptr;

// The routine of a well-behaved driver: gives back the cancel spin lock, then completes.
VOID NTAPI CancelRead(PDEVICE_OBJECT, PIRP irp) {
    ++g_seen->calls;
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
        ++g_seen->wrong_irql;
    }
    if (!irp->Cancel) {
        ++g_seen->not_flagged;
    }
    // The completing path may exchange the routine at this very moment: read it as it does.
    if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
        ++g_seen->routine_still_set;
    }
    // Only a request still on the queue is the routine's to complete.
    bool mine = false;
    {
        std::lock_guard<std::mutex> lock(g_seen->mu);
        for (PIRP& waiting : g_seen->queue) {
            if (waiting == irp) {
                waiting = nullptr;
                mine = true;
            }
        }
    }
    // Released before completing, because completion can run other code, and that must not happen
    // under a system-wide spin lock.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (mine) {
        ++g_seen->completed_by_routine;
        CompleteWith(irp, STATUS_CANCELLED);
    }
}

class PlatformCancelTest : public DeviceDriverTest {
  protected:
    void SetUp() override {
        DeviceDriverTest::SetUp();
        g_seen = &seen_;
        driver_.on_request = [this](PDEVICE_OBJECT, PIRP irp) {
            // Marked before it is queued, since another thread may complete the request as soon as
            // it can be found there.
            IoMarkIrpPending(irp);
            // Held until the routine is set: TakeAndComplete needs mu to find the request, so it
            // can't complete it while IoSetCancelRoutine has yet to touch it.
            std::lock_guard<std::mutex> lock(seen_.mu);
            seen_.queue.push_back(irp);
            IoSetCancelRoutine(irp, CancelRead);
            return STATUS_PENDING;
        };
        Load();
        handle_ = OpenAs(Identity::Administrator);
    }
    void TearDown() override {
        if (handle_ != 0) {
            machine().Close(handle_);
        }
        DeviceDriverTest::TearDown();
        g_seen = nullptr;
    }
    // What a driver's completing path does: takes the request off its queue, then completes it.
    bool TakeAndComplete(size_t index, ULONG_PTR information) {
        PIRP irp;
        {
            std::lock_guard<std::mutex> lock(seen_.mu);
            irp = seen_.queue.at(index);
            // Cleared, not erased, so that index i keeps meaning the i-th read.
            seen_.queue[index] = nullptr;
        }
        if (irp == nullptr) {
            return false;  // the cancel routine took it
        }
        // The return value isn't needed, as the slot has settled who completes. If a cancel has
        // already taken the routine, CancelRead finds no slot and leaves the request alone.
        IoSetCancelRoutine(irp, nullptr);
        CompleteWith(irp, STATUS_SUCCESS, information);
        return true;
    }
    // Only looks: the slot stays filled, so a caller that completes this request itself must first
    // take the routine back, or a cancel could complete it too.
    PIRP Waiting(size_t index) {
        std::lock_guard<std::mutex> lock(seen_.mu);
        return seen_.queue.at(index);
    }

    CancelSeen seen_;
    FileHandle handle_ = 0;
};

TEST_F(PlatformCancelTest, CallsTheRoutineOnceAtDispatchWithTheCancelLockHeld) {
    RequestId read = machine().ReadAsync(handle_, 64);
    ASSERT_FALSE(machine().Request(read).completed);
    EXPECT_TRUE(machine().Cancel(read));
    EXPECT_EQ(seen_.calls, 1);
    EXPECT_EQ(seen_.wrong_irql, 0);
    EXPECT_EQ(seen_.not_flagged, 0);
    EXPECT_EQ(seen_.routine_still_set, 0);
    // Releasing a cancel spin lock the routine did not hold would have been a violation.
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    Completion done = machine().Request(read);
    EXPECT_TRUE(done.completed);
    EXPECT_EQ(done.status, STATUS_CANCELLED);
    EXPECT_FALSE(done.during_dispatch);  // it waited
    EXPECT_FALSE(machine().Cancel(read));
    EXPECT_EQ(seen_.calls, 1);
}

TEST_F(PlatformCancelTest, ARoutineAlreadyTakenBackIsNotCalled) {
    RequestId read = machine().ReadAsync(handle_, 64);
    PIRP irp = Waiting(0);
    // Getting CancelRead back means that no cancel came first. Cancel then has nothing to call and
    // returns false, yet still sets the flag, and the driver's success status stands.
    EXPECT_EQ(IoSetCancelRoutine(irp, nullptr), &CancelRead);
    EXPECT_FALSE(machine().Cancel(read));
    EXPECT_EQ(seen_.calls, 0);
    EXPECT_TRUE(irp->Cancel);
    CompleteWith(irp, STATUS_SUCCESS, 0);
    EXPECT_EQ(machine().Request(read).status, STATUS_SUCCESS);
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
}

TEST_F(PlatformCancelTest, CancelOfACompletedOrUnknownRequestIsRefused) {
    RequestId read = machine().ReadAsync(handle_, 64);
    ASSERT_TRUE(TakeAndComplete(0, 0));
    EXPECT_FALSE(machine().Cancel(read));
    EXPECT_FALSE(machine().Cancel(read + 1000));
    EXPECT_EQ(seen_.calls, 0);
}

TEST_F(PlatformCancelTest, ReadCompletionCarriesTheInformationBytesOfTheBuffer) {
    std::atomic<int> callbacks{0};
    Completion seen;
    RequestId read = machine().ReadAsync(handle_, 8, [&](const Completion& c) {
        seen = c;
        ++callbacks;
    });
    PIRP irp = Waiting(0);
    auto* data =
        static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    ASSERT_NE(data, nullptr);
    for (int i = 0; i < 8; ++i) {
        data[i] = UCHAR(0x10 + i);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    // Three of the eight bytes written count as read, so the callback gets 0x10 to 0x12.
    irp->IoStatus.Information = 3;
    IoSetCancelRoutine(irp, nullptr);
    IoCompleteRequest(irp, IO_NETWORK_INCREMENT);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(seen.data, (Bytes{0x10, 0x11, 0x12}));
    EXPECT_EQ(seen.boost, IO_NETWORK_INCREMENT);
    EXPECT_EQ(machine().Request(read).information, 3u);
}

TEST_F(PlatformCancelTest, RacingCancelsAndCompletionsCompleteEachRequestOnce) {
    constexpr int kReads = 300;
    std::atomic<int> callbacks{0};
    std::vector<RequestId> ids;
    for (int i = 0; i < kReads; ++i) {
        ids.push_back(machine().ReadAsync(handle_, 16, [&](const Completion&) { ++callbacks; }));
    }
    std::atomic<int> completed_by_driver{0};
    std::atomic<int> cancelled{0};
    std::thread driver([&] {
        for (size_t i = 0; i < kReads; ++i) {
            if (TakeAndComplete(i, 0)) {
                ++completed_by_driver;
            }
        }
    });
    std::thread canceller([&] {
        // Runs down from 299 while the driver thread runs up from 0, so the two can meet on the
        // same requests.
        for (int i = kReads - 1; i >= 0; --i) {
            if (machine().Cancel(ids[size_t(i)])) {
                ++cancelled;
            }
        }
    });
    driver.join();
    canceller.join();
    EXPECT_EQ(callbacks, kReads);
    EXPECT_EQ(completed_by_driver + seen_.completed_by_routine, kReads);
    // A cancel that returns true has called the routine, which may still find the slot taken. Say
    // the driver takes 180 and 125 cancels succeed: the routine completes 120, as 180 + 120 = 300,
    // and 5 calls leave the request alone.
    EXPECT_EQ(seen_.calls, cancelled.load());
    EXPECT_LE(seen_.completed_by_routine, cancelled.load());
    EXPECT_EQ(machine().PendingRequests(), 0u);
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
}

}  // namespace
}  // namespace qev::test
