// The crash path: the shutdown handlers run at HIGH_LEVEL, where the verifier reports every
// sleep, wait, lock acquisition, allocation and free; afterwards nothing of the driver runs, and
// the unload discards what it held without calling it.
#include <functional>
#include <string>

#include "tests/platform/test_drivers.h"

namespace qev::test {
namespace {

// Shuts a simulated machine down along the crash path once for each entry in a table of handler
// bodies, and checks which service, if any, was reported for it. Each case gets a fresh machine
// from Reboot, plants its body in miniport_.in_shutdown, shuts down, then tries a send and
// unloads. The second test takes the orderly path, where the same hook runs at PASSIVE_LEVEL and
// may sleep.
class CrashShutdownTest : public MiniportTest {
  protected:
    // A fresh machine with the miniport loaded and one adapter started.
    AdapterId Reboot() {
        if (machine_ && machine_->DriverLoaded()) {
            machine_->UnloadDriver();
        }
        // Assigning the new machine directly would construct it while the old one still exists;
        // the reset keeps the two from overlapping.
        machine_.reset();
        machine_ = std::make_unique<Machine>(Options());
        EXPECT_EQ(Load(), STATUS_SUCCESS);
        return AddAndStart();
    }
};

TEST_F(CrashShutdownTest, HandlersRunAtHighLevelAndMayNotBlockOrTouchThePool) {
    // Static, as is the block, so that the captureless lambdas in the table can reach them.
    static KSPIN_LOCK lock;
    static PVOID block;
    struct Case {
        const char* what;
        std::function<void()> work;
        const char* reported;  // empty: nothing may be reported
    };
    const Case cases[] = {
        {"level only", [] { EXPECT_EQ(KeGetCurrentIrql(), HIGH_LEVEL); }, ""},
        {"stores and interlocked operations",
         [] {
             static LONG word;
             InterlockedIncrement(&word);
             WriteRelease(&word, 0);
         },
         ""},
        {"sleep", [] { NdisMSleep(1000); }, "NdisMSleep"},
        {"DPC flush", [] { KeFlushQueuedDpcs(); }, "KeFlushQueuedDpcs"},
        {"spin lock",
         [] {
             // The old level is already HIGH_LEVEL, and handing it back to the release leaves the
             // level as the handler found it.
             KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
             EXPECT_EQ(old, HIGH_LEVEL);
             KeReleaseSpinLock(&lock, old);
         },
         "KeAcquireSpinLockRaiseToDpc"},
        {"spin lock at DPC level",
         [] {
             KeAcquireSpinLockAtDpcLevel(&lock);
             KeReleaseSpinLockFromDpcLevel(&lock);
         },
         "KeAcquireSpinLockAtDpcLevel"},
        {"cancel spin lock",
         [] {
             KIRQL old;
             IoAcquireCancelSpinLock(&old);
             IoReleaseCancelSpinLock(old);
         },
         "IoAcquireCancelSpinLock"},
        {"free", [] { NdisFreeMemory(block, 64, 0); }, "NdisFreeMemory"},
        {"allocation",
         [] {
             PVOID more = nullptr;
             NdisAllocateMemoryWithTag(&more, 32, Tag("Test"));
         },
         "NdisAllocateMemoryWithTag"},
    };
    // 15 on a 64-bit system, 31 on x86.
    const std::string high_level = "IRQL " + std::to_string(int(HIGH_LEVEL));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AdapterId id = Reboot();
        KeInitializeSpinLock(&lock);
        // Allocated before the shutdown, at a level where that is allowed. Cases that never free
        // it show that the unload discards outstanding blocks.
        ASSERT_EQ(NdisAllocateMemoryWithTag(&block, 64, Tag("Test")), NDIS_STATUS_SUCCESS);
        miniport_.in_shutdown = c.work;
        // The miniport outlives each machine, so its counter grows from case to case and only the
        // difference matters.
        int before = miniport_.shutdowns;
        machine().Shutdown(ShutdownPath::Crash);
        EXPECT_EQ(miniport_.shutdowns, before + 1);
        EXPECT_TRUE(machine().Adapter(id).shut_down);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "the caller's level is restored";
        if (*c.reported == '\0') {
            EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
        } else {
            EXPECT_TRUE(HasViolation({c.reported, high_level.c_str()})) << ViolationText();
        }
        // Nothing more reaches the adapter, and the unload finds nothing to report.
        EXPECT_EQ(machine().Send(id, PacketSpec::Frame(Bytes(60))), NDIS_STATUS_FAILURE);
        // The report this case expected is dropped, so that the check after the unload sees only
        // what the unload adds.
        machine().ClearViolations();
        machine().UnloadDriver();
        EXPECT_FALSE(machine().DriverLoaded());
        EXPECT_EQ(machine().LiveBlocks(), 0);
        EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
        miniport_.in_shutdown = nullptr;
    }
    EXPECT_EQ(miniport_.halts, 0) << "no halt follows a shutdown";
}

TEST_F(CrashShutdownTest, OrderlyShutdownRunsAtPassiveLevel) {
    Reboot();
    // Starts at the wrong level, so a handler that never ran fails the check below.
    KIRQL seen = HIGH_LEVEL;
    miniport_.in_shutdown = [&] {
        seen = KeGetCurrentIrql();
        NdisMSleep(10);
    };
    machine().Shutdown(ShutdownPath::Orderly);
    EXPECT_EQ(seen, PASSIVE_LEVEL);
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
    // The hook refers to a local variable, so it is cleared before that goes out of scope.
    miniport_.in_shutdown = nullptr;
}

}  // namespace
}  // namespace qev::test
