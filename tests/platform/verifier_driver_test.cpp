// The verifier catches what a misbehaving driver does with its requests, memory and IRQL.
#include <thread>

#include "tests/platform/test_drivers.h"

namespace qev::test {
namespace {

using VerifierDriverTest = DeviceDriverTest;

// The first completion is the one the caller sees, so the write still ends with STATUS_SUCCESS.
// The second must add exactly one violation, with no follow-up reports behind it.
TEST_F(VerifierDriverTest, CatchesARequestCompletedTwice) {
    driver_.on_request = [](PDEVICE_OBJECT, PIRP irp) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    Load();
    FileHandle handle = OpenAs(Identity::Administrator);
    Completion write = machine().Write(handle, Bytes(20, 1));
    EXPECT_TRUE(write.completed);
    EXPECT_EQ(write.status, STATUS_SUCCESS);
    EXPECT_TRUE(HasViolation({"completed twice"})) << ViolationText();
    EXPECT_EQ(machine().Violations().size(), 1u) << ViolationText();
}

#if defined(__SANITIZE_ADDRESS__)
#define QEV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces the sanitizer with a macro, Clang through __has_feature. That call sits in an #if
// of its own because a preprocessor without __has_feature could not parse it, even behind a
// defined() on the same line.
#define QEV_TEST_ASAN 1
#endif
#endif

// A completed request is poisoned at once: the classic fault of reading its status back after
// completing it is stopped at the read.
TEST_F(VerifierDriverTest, CatchesARequestTouchedAfterItsCompletion) {
#ifndef QEV_TEST_ASAN
    // Without poisoning, the late read would simply go through and the death tests below would
    // fail, so the test is skipped.
    GTEST_SKIP() << "only the address sanitizer sees a touch of a completed request";
#else
    driver_.on_request = [](PDEVICE_OBJECT, PIRP irp) {
        CompleteWith(irp, STATUS_SUCCESS);
        // The return expression is the fault: it reads the request that the line above has just
        // completed.
        return irp->IoStatus.Status;
    };
    Load();
    FileHandle handle = OpenAs(Identity::Administrator);
    // A death test runs its statement in a child process. The parent's machine never sees this
    // write, so the handle stays usable for the read below.
    EXPECT_DEATH(machine().Write(handle, Bytes(4, 0)), "use-after-poison");
    // The same read of a request completed later, from another thread, is stopped too.
    PIRP held = nullptr;
    driver_.on_request = [&](PDEVICE_OBJECT, PIRP irp) {
        held = irp;
        IoMarkIrpPending(irp);
        return STATUS_PENDING;
    };
    machine().ReadAsync(handle, 16);
    ASSERT_NE(held, nullptr);
    EXPECT_DEATH(
        {
            CompleteWith(held, STATUS_SUCCESS);
            fprintf(stderr, "%d\n", int(held->IoStatus.Status));
        },
        "use-after-poison");
    // The completion above happened in the child, so in this process the request is still pending.
    // It is finished here, before the close, and the violation list has to stay empty.
    CompleteWith(held, STATUS_CANCELLED);
    machine().Close(handle);
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
#endif
}

// A request that is properly marked pending may stay open, and even closing its handle is no fault
// yet: the list is still empty after Close. The unload is what turns it into a violation, and it
// also drops the request from the pending count.
TEST_F(VerifierDriverTest, CatchesARequestNeverCompletedBeforeUnload) {
    PIRP held = nullptr;
    driver_.on_request = [&](PDEVICE_OBJECT, PIRP irp) {
        held = irp;
        IoMarkIrpPending(irp);
        return STATUS_PENDING;
    };
    Load();
    FileHandle handle = OpenAs(Identity::Administrator);
    RequestId read = machine().ReadAsync(handle, 100);
    EXPECT_FALSE(machine().Request(read).completed);
    EXPECT_TRUE(machine().Request(read).pending_returned);
    EXPECT_EQ(machine().PendingRequests(), 1u);
    EXPECT_EQ(machine().Close(handle), STATUS_SUCCESS);
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
    machine().UnloadDriver();
    EXPECT_TRUE(HasViolation({"IRP_MJ_READ", "never completed"})) << ViolationText();
    EXPECT_EQ(machine().PendingRequests(), 0u);
    EXPECT_NE(held, nullptr);
}

TEST_F(VerifierDriverTest, CatchesABlockLeakedAtUnloadAndNamesItsTag) {
    // This has to be set before Load: the test sends no request, so only loading and unloading run
    // driver code. The 40 comes back in the report as "40 bytes".
    driver_.leak_at_entry = 40;
    Load();
    machine().UnloadDriver();
    EXPECT_TRUE(HasViolation({"still allocated", "'Leak'", "40 bytes", "allocated at"}))
        << ViolationText();
    // Reporting a leak does not free the block; it still counts as live afterwards.
    EXPECT_EQ(machine().LiveBlocks(), 1);
}

TEST_F(VerifierDriverTest, CatchesASleepAtDispatchLevel) {
    driver_.on_request = [](PDEVICE_OBJECT, PIRP irp) {
        KIRQL old;
        // The IRQL is raised and restored around the sleep, so the request itself ends normally
        // and the sleep is the fault being tested.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        NdisMSleep(1000);
        KeLowerIrql(old);
        return CompleteWith(irp, STATUS_SUCCESS);
    };
    Load();
    FileHandle handle = OpenAs(Identity::Administrator);
    EXPECT_EQ(machine().Write(handle, Bytes(4, 0)).status, STATUS_SUCCESS);
    EXPECT_TRUE(HasViolation({"NdisMSleep", "DISPATCH_LEVEL"})) << ViolationText();
}

// The dispatch thread takes the lock and a second thread tries to release it. The join comes
// before held_after is sampled, so the sample shows what the stray release did while the holder
// still had the lock.
TEST_F(VerifierDriverTest, CatchesASpinLockReleasedByAnotherThread) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    bool held_after = false;
    driver_.on_request = [&](PDEVICE_OBJECT, PIRP irp) {
        KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
        std::thread other([&] { KeReleaseSpinLock(&lock, PASSIVE_LEVEL); });
        other.join();
        held_after = lock != 0;
        KeReleaseSpinLock(&lock, old);
        return CompleteWith(irp, STATUS_SUCCESS);
    };
    Load();
    FileHandle handle = OpenAs(Identity::Administrator);
    EXPECT_EQ(machine().Write(handle, Bytes(4, 0)).status, STATUS_SUCCESS);
    EXPECT_TRUE(HasViolation({"released by a thread that does not hold it"})) << ViolationText();
    // A count of one also shows that the holder's own release, made after the stray one, was
    // accepted without a report.
    EXPECT_EQ(machine().Violations().size(), 1u) << ViolationText();
    EXPECT_TRUE(held_after);  // the stray release left the holder's lock alone
    EXPECT_EQ(lock, 0u);
}

// The request is neither completed nor kept. The write must still return instead of waiting for a
// completion, with the driver's own return value in dispatch_result.
TEST_F(VerifierDriverTest, CatchesADispatchThatNeitherCompletesNorPends) {
    driver_.on_request = [](PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; };
    Load();
    FileHandle handle = OpenAs(Identity::Administrator);
    Completion write = machine().Write(handle, Bytes(4, 0));
    EXPECT_FALSE(write.completed);
    EXPECT_EQ(write.dispatch_result, STATUS_SUCCESS);
    EXPECT_TRUE(HasViolation({"without completing"})) << ViolationText();
}

// The report quotes both values in hexadecimal: STATUS_UNSUCCESSFUL is 0xC0000001 and
// STATUS_BUFFER_OVERFLOW is 0x80000005.
TEST_F(VerifierDriverTest, CatchesAReturnedStatusThatDiffersFromTheCompletedOne) {
    driver_.on_request = [](PDEVICE_OBJECT, PIRP irp) {
        CompleteWith(irp, STATUS_BUFFER_OVERFLOW);
        return STATUS_UNSUCCESSFUL;
    };
    Load();
    FileHandle handle = OpenAs(Identity::Administrator);
    Completion read = machine().Read(handle, 10);
    EXPECT_TRUE(read.completed);
    EXPECT_TRUE(HasViolation({"returned 0xC0000001", "completed it with 0x80000005"}))
        << ViolationText();
}

TEST_F(VerifierDriverTest, CatchesPendingReturnedWithoutMarkingTheRequest) {
    PIRP held = nullptr;
    driver_.on_request = [&](PDEVICE_OBJECT, PIRP irp) {
        held = irp;
        return STATUS_PENDING;
    };
    Load();
    FileHandle handle = OpenAs(Identity::Administrator);
    RequestId read = machine().ReadAsync(handle, 10);
    EXPECT_TRUE(HasViolation({"STATUS_PENDING", "IoMarkIrpPending"})) << ViolationText();
    // The missing mark is reported as soon as the dispatch returns, yet the request stays usable:
    // this late completion still reaches the reader.
    CompleteWith(held, STATUS_SUCCESS);
    EXPECT_TRUE(machine().Request(read).completed);
}

TEST_F(VerifierDriverTest, CatchesACompletionWithTheCancelRoutineStillSet) {
    driver_.on_request = [](PDEVICE_OBJECT, PIRP irp) {
        // The routine has an empty body because it only needs to be set. A driver has to clear it
        // before completing, or a cancel could arrive for a request that is already finished.
        IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP) NTAPI {});
        return CompleteWith(irp, STATUS_SUCCESS);
    };
    Load();
    FileHandle handle = OpenAs(Identity::Administrator);
    EXPECT_TRUE(machine().Read(handle, 10).completed);
    EXPECT_TRUE(HasViolation({"CancelRoutine"})) << ViolationText();
}

// A cancel routine is entered with the cancel spin lock held and has to release it. This one sets
// a status and returns, so the machine must report the lock, release it and restore the IRQL
// itself.
TEST_F(VerifierDriverTest, CatchesACancelRoutineThatKeepsTheCancelSpinLock) {
    PIRP held = nullptr;
    driver_.on_request = [&](PDEVICE_OBJECT, PIRP irp) {
        held = irp;
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP cancelled) NTAPI {
            // Forgets IoReleaseCancelSpinLock.
            cancelled->IoStatus.Status = STATUS_CANCELLED;
        });
        return STATUS_PENDING;
    };
    Load();
    FileHandle handle = OpenAs(Identity::Administrator);
    RequestId read = machine().ReadAsync(handle, 10);
    EXPECT_TRUE(machine().Cancel(read));
    EXPECT_TRUE(HasViolation({"without releasing the cancel spin lock"})) << ViolationText();
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // The lock was given back: a later acquisition does not hang.
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IoReleaseCancelSpinLock(irql);
    // The cancel routine completed nothing, so the request is still open and is finished here.
    CompleteWith(held, STATUS_CANCELLED);
}

TEST_F(VerifierDriverTest, CatchesADeviceAndADpcLeftBehindAtUnload) {
    // Declared in the test body because the queue keeps using it after the dispatch routine has
    // returned, up to the unload.
    KDPC dpc;
    driver_.on_request = [&](PDEVICE_OBJECT, PIRP irp) {
        KeInitializeDpc(
            &dpc, [](PKDPC, PVOID, PVOID, PVOID) NTAPI {}, nullptr);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        return CompleteWith(irp, STATUS_SUCCESS);
    };
    Load();
    FileHandle handle = OpenAs(Identity::Administrator);
    machine().Write(handle, Bytes(4, 0));
    driver_.device_handle = nullptr;  // the unload routine now forgets the device
    machine().UnloadDriver();
    EXPECT_TRUE(HasViolation({"device", "QevTest", "still registered"})) << ViolationText();
    EXPECT_TRUE(HasViolation({"DPC", "still queued"})) << ViolationText();
    // The unload also clears away what it reported: the queue and the device list are both empty
    // afterwards.
    EXPECT_EQ(machine().QueuedDpcs(), 0u);
    EXPECT_TRUE(machine().Devices().empty());
    // The handle outlived its device: requests on it fail without reaching any driver.
    EXPECT_EQ(machine().Write(handle, Bytes(4, 0)).status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(machine().Close(handle), STATUS_SUCCESS);
}

// Runs DPCs in threaded mode, so that a routine can still be busy while the test goes on to unload
// the driver.
class VerifierThreadedDriverTest : public DeviceDriverTest {
  protected:
    MachineOptions Options() const override {
        MachineOptions options;
        options.dpc_mode = DpcMode::Threaded;
        return options;
    }
};

// The DPC routine is a plain function without captures and gets a null context, so it talks to the
// test through these flags. They are atomic because different threads set and read them.
std::atomic<bool> g_gate_open{false};
std::atomic<bool> g_routine_started{false};
std::atomic<bool> g_routine_finished{false};

VOID NTAPI WaitForTheGate(PKDPC, PVOID, PVOID, PVOID) {
    g_routine_started = true;
    while (!g_gate_open) {
        std::this_thread::yield();
    }
    // Set last, so a reader that sees it knows the wait is over.
    g_routine_finished = true;
}

TEST_F(VerifierThreadedDriverTest, CatchesADpcStillRunningAtUnloadAndWaitsForIt) {
    g_gate_open = false;
    g_routine_started = false;
    g_routine_finished = false;
    KDPC dpc;
    KeInitializeDpc(&dpc, WaitForTheGate, nullptr);
    Load();
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    // Both waiting loops share this one deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!g_routine_started && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(g_routine_started);
    bool finished_at_unload_end = false;
    // The unload blocks until the routine ends, and the routine ends only when this thread opens
    // the gate. Called directly, it would deadlock.
    std::thread unloader([&] {
        machine().UnloadDriver();
        finished_at_unload_end = g_routine_finished;
    });
    // The report comes before the wait; the gate opens once it is there.
    while (!HasViolation({"DPC", "still running after the driver unloaded"}) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(HasViolation({"DPC", "still running after the driver unloaded"}))
        << ViolationText();
    // Opened even if the report never came, since otherwise the join below would hang.
    g_gate_open = true;
    unloader.join();
    // A plain bool is enough here, because the join orders its write before this read.
    EXPECT_TRUE(finished_at_unload_end) << "the unload did not wait for the running routine";
}

// The machine is built inside the death statement, so only the child process aborts. The 8-byte
// block is freed with length 4, and the message on stderr must quote that wrong length.
TEST(VerifierAbortTest, AViolationStopsTheMachineWhenAskedTo) {
    EXPECT_DEATH(
        {
            MachineOptions options;
            options.on_violation = VerifierAction::Abort;
            Machine machine(options);
            PVOID block;
            NdisAllocateMemoryWithTag(&block, 8, Tag("Abrt"));
            NdisFreeMemory(block, 4, 0);
        },
        "freed with length 4");
}

}  // namespace
}  // namespace qev::test
