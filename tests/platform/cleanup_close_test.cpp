// Closing the last handle of a file: IRP_MJ_CLEANUP at once, IRP_MJ_CLOSE only once every
// request issued on the file has completed, as the real I/O manager does.
#include <functional>
#include <thread>

#include "tests/platform/test_drivers.h"

namespace qev::test {
namespace {

using namespace std::chrono_literals;

// Reads wait on the driver's own list until the test or the cleanup completes them.
class CleanupCloseTest : public DeviceDriverTest {
  protected:
    void SetUp() override {
        DeviceDriverTest::SetUp();
        driver_.on_request = [this](PDEVICE_OBJECT, PIRP irp) {
            if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_READ) {
                return CompleteWith(irp, STATUS_SUCCESS);
            }
            IoMarkIrpPending(irp);
            std::lock_guard<std::mutex> lock(mu_);
            waiting_.push_back(irp);
            return STATUS_PENDING;
        };
    }
    // Completes the reads waiting now with the given status.
    size_t CompleteWaiting(NTSTATUS status) {
        std::vector<PIRP> reads;
        {
            std::lock_guard<std::mutex> lock(mu_);
            reads.swap(waiting_);
        }
        for (PIRP irp : reads) {
            CompleteWith(irp, status);
        }
        return reads.size();
    }
    // What the driver saw after the create.
    std::vector<UCHAR> SeenAfterCreate() {
        std::vector<UCHAR> seen = driver_.Seen();
        if (!seen.empty() && seen.front() == IRP_MJ_CREATE) {
            seen.erase(seen.begin());
        }
        return seen;
    }

    std::mutex mu_;
    std::vector<PIRP> waiting_;
};

TEST_F(CleanupCloseTest, WithNothingOutstandingTheCloseFollowsTheCleanupAtOnce) {
    Load();
    FileHandle handle = OpenAs(Identity::Administrator);
    EXPECT_EQ(machine().StateOfFile(handle), FileState::Open);
    EXPECT_EQ(machine().Write(handle, Bytes(8, 1)).status, STATUS_SUCCESS);
    EXPECT_EQ(machine().Close(handle), STATUS_SUCCESS);
    EXPECT_EQ(SeenAfterCreate(), (std::vector<UCHAR>{IRP_MJ_WRITE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    EXPECT_EQ(machine().StateOfFile(handle), FileState::Closed);
    EXPECT_TRUE(machine().WaitForClose(handle, 0ms));
    EXPECT_EQ(machine().Close(handle), STATUS_INVALID_HANDLE);
    EXPECT_EQ(machine().StateOfFile(handle + 100), FileState::Unknown);
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
}

TEST_F(CleanupCloseTest, AWaitingReadHoldsTheCloseBackUntilItCompletes) {
    driver_.on_cleanup = [](PDEVICE_OBJECT, PIRP irp) {
        // A cleanup that leaves the reads alone; its status is what Close reports.
        return CompleteWith(irp, STATUS_UNSUCCESSFUL);
    };
    Load();
    FileHandle handle = OpenAs(Identity::Administrator);
    RequestId first = machine().ReadAsync(handle, 64);
    RequestId second = machine().ReadAsync(handle, 64);
    EXPECT_EQ(machine().Close(handle), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(driver_.cleanups.load(), 1);
    EXPECT_EQ(driver_.closes.load(), 0);
    EXPECT_EQ(machine().StateOfFile(handle), FileState::ClosePending);
    // The handle is gone for new requests at once.
    EXPECT_EQ(machine().Read(handle, 64).status, STATUS_INVALID_HANDLE);
    EXPECT_FALSE(machine().WaitForClose(handle, 20ms));

    // One read completes: one is still outstanding.
    {
        std::lock_guard<std::mutex> lock(mu_);
        ASSERT_EQ(waiting_.size(), 2u);
        PIRP irp = waiting_.front();
        waiting_.erase(waiting_.begin());
        CompleteWith(irp, STATUS_CANCELLED);
    }
    EXPECT_TRUE(machine().Request(first).completed);
    EXPECT_FALSE(machine().WaitForClose(handle, 20ms));
    EXPECT_EQ(driver_.closes.load(), 0);

    // The last one lets the close go, from the machine's worker.
    EXPECT_EQ(CompleteWaiting(STATUS_CANCELLED), 1u);
    ASSERT_TRUE(machine().WaitForClose(handle, 5s));
    EXPECT_EQ(driver_.closes.load(), 1);
    EXPECT_EQ(machine().StateOfFile(handle), FileState::Closed);
    EXPECT_EQ(machine().Request(second).status, STATUS_CANCELLED);
    EXPECT_EQ(SeenAfterCreate(),
              (std::vector<UCHAR>{IRP_MJ_READ, IRP_MJ_READ, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
}

// Each processor counts the requests it issues and completes on its own share: a read issued
// on one thread and completed on another must still hold the close back, and the shares must
// add up to nothing once every read is done, wherever each was counted.
TEST_F(CleanupCloseTest, ReadsIssuedAndCompletedOnOtherThreadsHoldTheCloseUntilTheLast) {
    driver_.on_cleanup = [](PDEVICE_OBJECT, PIRP irp) { return CompleteWith(irp, STATUS_SUCCESS); };
    Load();
    FileHandle handle = OpenAs(Identity::Administrator);
    auto on_threads = [](int count, const std::function<void()>& work) {
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i) {
            threads.emplace_back(work);
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    };
    on_threads(4, [&] {
        machine().ReadAsync(handle, 64);
        machine().ReadAsync(handle, 64);
    });
    // Half are done before the close, each on a thread of its own.
    auto complete_one = [this] {
        PIRP irp = nullptr;
        {
            std::lock_guard<std::mutex> lock(mu_);
            ASSERT_FALSE(waiting_.empty());
            irp = waiting_.back();
            waiting_.pop_back();
        }
        CompleteWith(irp, STATUS_CANCELLED);
    };
    for (int i = 0; i < 4; ++i) {
        on_threads(1, complete_one);
    }
    EXPECT_EQ(machine().Close(handle), STATUS_SUCCESS);
    EXPECT_EQ(driver_.closes.load(), 0);
    for (int left = 4; left > 1; --left) {
        on_threads(1, complete_one);
        EXPECT_FALSE(machine().WaitForClose(handle, 10ms)) << left - 1 << " reads still out";
        EXPECT_EQ(driver_.closes.load(), 0);
    }
    on_threads(1, complete_one);
    ASSERT_TRUE(machine().WaitForClose(handle, 5s));
    EXPECT_EQ(driver_.closes.load(), 1);
    EXPECT_EQ(machine().PendingRequests(), 0u);
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();

    // A second file whose reads were all issued and completed on other threads closes at once.
    FileHandle again = OpenAs(Identity::Administrator);
    on_threads(3, [&] { machine().ReadAsync(again, 64); });
    for (int i = 0; i < 3; ++i) {
        on_threads(1, complete_one);
    }
    EXPECT_EQ(machine().Close(again), STATUS_SUCCESS);
    EXPECT_EQ(driver_.closes.load(), 2);
    EXPECT_EQ(machine().StateOfFile(again), FileState::Closed);
}

TEST_F(CleanupCloseTest, ACleanupThatCompletesTheWaitingReadsLetsTheCloseFollowAtOnce) {
    driver_.on_cleanup = [this](PDEVICE_OBJECT, PIRP irp) {
        CompleteWaiting(STATUS_CANCELLED);
        return CompleteWith(irp, STATUS_SUCCESS);
    };
    Load();
    FileHandle handle = OpenAs(Identity::Administrator);
    std::vector<NTSTATUS> statuses;
    std::atomic<int> closes_at_completion{-1};
    for (int i = 0; i < 3; ++i) {
        machine().ReadAsync(handle, 64, [&](const Completion& c) {
            statuses.push_back(c.status);
            closes_at_completion = driver_.closes.load();
        });
    }
    EXPECT_EQ(machine().Close(handle), STATUS_SUCCESS);
    // Close returned with the close already answered: the reads completed before it.
    EXPECT_EQ(driver_.closes.load(), 1);
    EXPECT_EQ(closes_at_completion.load(), 0);
    EXPECT_EQ(statuses, std::vector<NTSTATUS>(3, STATUS_CANCELLED));
    EXPECT_EQ(machine().StateOfFile(handle), FileState::Closed);
    EXPECT_EQ(machine().PendingRequests(), 0u);
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
}

TEST_F(CleanupCloseTest, ADeviceWithoutACleanupRoutineIsSentNone) {
    driver_.handle_cleanup = false;
    Load();
    FileHandle handle = OpenAs(Identity::Administrator);
    EXPECT_EQ(machine().Close(handle), STATUS_SUCCESS);
    EXPECT_EQ(driver_.cleanups.load(), 0);
    EXPECT_EQ(SeenAfterCreate(), (std::vector<UCHAR>{IRP_MJ_CLOSE}));
}

TEST_F(CleanupCloseTest, ACloseStillWaitingForItsReadsIsSentBeforeTheDriverUnloads) {
    Load();
    FileHandle handle = OpenAs(Identity::Administrator);
    machine().ReadAsync(handle, 64);
    EXPECT_EQ(machine().Close(handle), STATUS_SUCCESS);
    EXPECT_EQ(driver_.closes.load(), 0);
    // Completed from another thread, as a DPC would; the unload then waits for the close.
    std::thread completer([&] { CompleteWaiting(STATUS_CANCELLED); });
    completer.join();
    machine().UnloadDriver();
    EXPECT_EQ(driver_.closes.load(), 1);
    EXPECT_EQ(machine().StateOfFile(handle), FileState::Closed);
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
}

// A driver that deregisters its device with a read still in its hands may complete the read
// after the handle is closed: the file must still be there for the completion (AddressSanitizer
// sees a touch of a freed one), and nothing is sent to the device that is gone.
TEST_F(CleanupCloseTest, AReadOutstandingWhenItsDeviceWentAwayKeepsItsFileUntilItCompletes) {
    Load();
    FileHandle handle = OpenAs(Identity::Administrator);
    RequestId read = machine().ReadAsync(handle, 64);
    ASSERT_EQ(NdisMDeregisterDevice(driver_.device_handle), NDIS_STATUS_SUCCESS);
    driver_.device_handle = nullptr;
    EXPECT_EQ(machine().Close(handle), STATUS_SUCCESS);
    EXPECT_EQ(machine().StateOfFile(handle), FileState::ClosePending);
    EXPECT_EQ(CompleteWaiting(STATUS_CANCELLED), 1u);
    EXPECT_EQ(machine().Request(read).status, STATUS_CANCELLED);
    ASSERT_TRUE(machine().WaitForClose(handle, 5s));
    EXPECT_EQ(machine().StateOfFile(handle), FileState::Closed);
    EXPECT_EQ(driver_.cleanups.load(), 0);
    EXPECT_EQ(driver_.closes.load(), 0);
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
}

// A thread that took a reference to the file before the last handle went can still issue a
// request on it, which reaches the driver after the cleanup; the close waits for that request
// and for the reference. A reference let go while the handle is open changes nothing.
TEST_F(CleanupCloseTest, AReferencedFileTakesRequestsAfterItsCleanupAndClosesAfterTheLast) {
    Load();
    FileHandle handle = OpenAs(Identity::Administrator);
    EXPECT_FALSE(machine().ReferenceFile(handle + 100));
    ASSERT_TRUE(machine().ReferenceFile(handle));
    ASSERT_TRUE(machine().ReferenceFile(handle));
    machine().DereferenceFile(handle);
    EXPECT_EQ(machine().StateOfFile(handle), FileState::Open);

    EXPECT_EQ(machine().Close(handle), STATUS_SUCCESS);
    EXPECT_EQ(driver_.cleanups.load(), 1);
    EXPECT_EQ(driver_.closes.load(), 0);
    EXPECT_EQ(machine().StateOfFile(handle), FileState::ClosePending);
    EXPECT_FALSE(machine().ReferenceFile(handle)) << "the handle is gone";

    RequestId late = machine().ReadAsync(handle, 64);
    EXPECT_EQ(machine().Write(handle, Bytes(8, 1)).status, STATUS_SUCCESS);
    EXPECT_EQ(SeenAfterCreate(), (std::vector<UCHAR>{IRP_MJ_CLEANUP, IRP_MJ_READ, IRP_MJ_WRITE}));
    EXPECT_EQ(CompleteWaiting(STATUS_CANCELLED), 1u);
    EXPECT_EQ(machine().Request(late).status, STATUS_CANCELLED);
    // Nothing is outstanding, but the reference still holds the close back.
    EXPECT_FALSE(machine().WaitForClose(handle, 20ms));
    EXPECT_EQ(driver_.closes.load(), 0);

    machine().DereferenceFile(handle);
    ASSERT_TRUE(machine().WaitForClose(handle, 5s));
    EXPECT_EQ(driver_.closes.load(), 1);
    EXPECT_EQ(machine().StateOfFile(handle), FileState::Closed);
    // With no reference left the closed handle takes nothing.
    EXPECT_EQ(machine().Read(handle, 64).status, STATUS_INVALID_HANDLE);
    EXPECT_EQ(SeenAfterCreate(),
              (std::vector<UCHAR>{IRP_MJ_CLEANUP, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_CLOSE}));
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
}

// What the caller's buffer holds where the driver wrote nothing: whatever was there, unless the
// test asks for a poisoned buffer.
TEST_F(DeviceDriverTest, APoisonedReadBufferShowsTheBytesTheDriverLeftUntouched) {
    driver_.on_request = [](PDEVICE_OBJECT, PIRP irp) {
        auto* buffer = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0));
        memset(buffer, 0x11, 10);
        return CompleteWith(irp, STATUS_SUCCESS, 32);
    };
    Load();
    FileHandle handle = OpenAs(Identity::Administrator);
    BufferOptions poisoned;
    poisoned.poisoned = true;
    Completion read = machine().Read(handle, 64, poisoned);
    ASSERT_EQ(read.data.size(), 32u);
    Bytes expected(10, 0x11);
    expected.resize(32, 0xA5);
    EXPECT_EQ(read.data, expected);
    machine().Close(handle);
}

// A reference the surface handed out and a caller never took back holds the file's close from
// the driver: the unload names it, once. Let go after the unload, it sends nothing to the device
// that is gone.
TEST_F(CleanupCloseTest, AReferenceStillHeldAtTheUnloadIsReported) {
    Load();
    FileHandle kept = OpenAs(Identity::Administrator);
    FileHandle returned = OpenAs(Identity::Administrator);
    ASSERT_TRUE(machine().ReferenceFile(kept));
    ASSERT_TRUE(machine().ReferenceFile(kept));
    ASSERT_TRUE(machine().ReferenceFile(returned));
    machine().DereferenceFile(returned);
    EXPECT_EQ(machine().Close(kept), STATUS_SUCCESS);
    EXPECT_EQ(machine().Close(returned), STATUS_SUCCESS);
    ASSERT_TRUE(machine().WaitForClose(returned, 5s));
    machine().UnloadDriver();
    EXPECT_EQ(driver_.closes.load(), 1);
    const std::string handle = "handle " + std::to_string(kept) + "'s file";
    EXPECT_TRUE(HasViolation({handle.c_str(), "referenced 2 time(s) after the driver unloaded",
                              "without its DereferenceFile"}))
        << ViolationText();
    EXPECT_EQ(machine().Violations().size(), 1u) << ViolationText();
    machine().ClearViolations();
    // Named once: the next driver's unload does not hear of it again.
    Load();
    machine().UnloadDriver();
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
    machine().DereferenceFile(kept);
    machine().DereferenceFile(kept);
    EXPECT_EQ(driver_.closes.load(), 1);
}

}  // namespace
}  // namespace qev::test
