// IRQL and spin locks: mutual exclusion, and the verifier's checks on their use.
#include <ndis.h>

#include <future>
#include <thread>

#include "tests/platform/platform_fixture.h"

namespace qev::test {
namespace {

using PlatformSpinLockTest = PlatformTest;

// Each thread enters the same critical section 20000 times. Failures are gathered in atomic flags
// and asserted after the join, so the threads themselves make no test assertions.
TEST_F(PlatformSpinLockTest, ExcludesOtherThreadsAndRaisesToDispatch) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 20000;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;  // guarded by the lock only: the race detector checks the lock
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<bool> wrong_irql{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
                // fetch_add returns the count before the increment, so anything but 0 means
                // another thread is already inside the section.
                if (inside.fetch_add(1) != 0) {
                    overlap = true;
                }
                // Each round must start from PASSIVE_LEVEL, which also shows that the previous
                // release restored the level saved in `old`.
                if (old != PASSIVE_LEVEL || KeGetCurrentIrql() != DISPATCH_LEVEL) {
                    wrong_irql = true;
                }
                ++counter;
                inside.fetch_sub(1);
                KeReleaseSpinLock(&lock, old);
            }
            if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
                wrong_irql = true;
            }
        });
    }
    // The joins must come before `counter` is read, because it is a plain long and the main thread
    // reads it without the lock.
    for (auto& thread : threads) {
        thread.join();
    }
    // Six threads of 20000 rounds make 120000; an update lost to two threads overlapping would
    // leave less.
    EXPECT_EQ(counter, long(kThreads) * kRounds);
    EXPECT_FALSE(overlap);
    EXPECT_FALSE(wrong_irql);
    EXPECT_EQ(lock, 0u);
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
}

TEST_F(PlatformSpinLockTest, LockWordHoldsTheOwnerWhileHeld) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
    EXPECT_NE(lock, 0u);
    KSPIN_LOCK other;
    KeInitializeSpinLock(&other);
    // This variant does not raise the IRQL, so it relies on the first acquire having already
    // brought the thread to DISPATCH_LEVEL. Its release likewise leaves the level alone, and only
    // the outer release lowers it.
    KeAcquireSpinLockAtDpcLevel(&other);
    EXPECT_EQ(other, lock);  // the same thread: the same owner token
    KeReleaseSpinLockFromDpcLevel(&other);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(lock, 0u);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
}

using VerifierSpinLockTest = PlatformTest;

TEST_F(VerifierSpinLockTest, CatchesReleaseByAThreadThatDoesNotHoldIt) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // The two promises fix the order: the holder acquires, this thread makes the wrong release,
    // and only then does the holder release properly.
    std::promise<void> held;
    std::promise<void> released_by_other;
    std::thread holder([&] {
        KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
        held.set_value();
        released_by_other.get_future().wait();
        KeReleaseSpinLock(&lock, old);
    });
    held.get_future().wait();
    // PASSIVE_LEVEL is this thread's own level, so the wrong release brings no IRQL change into
    // the test.
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
    // Sampled before the holder is allowed to go on; later its proper release would clear the word
    // and hide whether the wrong release had freed the lock.
    bool still_held = lock != 0;
    released_by_other.set_value();
    holder.join();
    EXPECT_TRUE(HasViolation({"released by a thread that does not hold it"})) << ViolationText();
    // Exactly one report means the holder's own release afterwards was still accepted.
    EXPECT_EQ(machine().Violations().size(), 1u) << ViolationText();
    EXPECT_TRUE(still_held);
    EXPECT_EQ(lock, 0u);
}

TEST_F(VerifierSpinLockTest, CatchesALockStillHeldWhenTheIrqlDropsBelowDispatch) {
    KSPIN_LOCK first;
    KSPIN_LOCK second;
    KeInitializeSpinLock(&first);
    KeInitializeSpinLock(&second);
    KIRQL old_first = KeAcquireSpinLockRaiseToDpc(&first);
    KIRQL old_second = KeAcquireSpinLockRaiseToDpc(&second);
    EXPECT_EQ(old_second, DISPATCH_LEVEL);
    KeReleaseSpinLock(&first, old_first);  // out of order: back to PASSIVE with `second` held
    EXPECT_TRUE(HasViolation({"still holds 1 spin lock"})) << ViolationText();
    // Dropped so that the last check sees only what the cleanup below causes.
    machine().ClearViolations();
    // The thread returns to DISPATCH_LEVEL before it releases `second`. `old_first` merely
    // receives the previous level here.
    KeRaiseIrql(DISPATCH_LEVEL, &old_first);
    // PASSIVE_LEVEL is passed instead of `old_second`, which is DISPATCH_LEVEL and would leave the
    // thread raised after the test.
    KeReleaseSpinLock(&second, PASSIVE_LEVEL);
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
}

struct IrqlCase {
    const char* name;
    KIRQL start;
    bool raise;
    KIRQL target;
    // Also decides the level expected at the end: `start` if the change is refused, `target` if it
    // is accepted.
    bool violation;
};

class PlatformIrqlTest : public PlatformTest, public ::testing::WithParamInterface<IrqlCase> {};

TEST_P(PlatformIrqlTest, RaiseAndLowerCheckTheDirection) {
    const IrqlCase& c = GetParam();
    KIRQL old;
    // The test begins at PASSIVE_LEVEL, so every start level is reached by a raise, and a start of
    // PASSIVE_LEVEL is a raise to the same level.
    KeRaiseIrql(c.start, &old);
    if (c.raise) {
        KeRaiseIrql(c.target, &old);
        EXPECT_EQ(old, c.start);
    } else {
        KeLowerIrql(c.target);
    }
    EXPECT_EQ(!machine().Violations().empty(), c.violation) << ViolationText();
    EXPECT_EQ(KeGetCurrentIrql(), c.violation ? c.start : c.target);
    // Brings the thread back down whatever the case did, for instance from DISPATCH_LEVEL after
    // the refused RaiseDown.
    KeLowerIrql(PASSIVE_LEVEL);
}

// Staying at the same level counts as a valid raise. RaiseDown asks to go from DISPATCH to PASSIVE
// by raising, so it must be reported and leave the thread at DISPATCH; LowerUp is the mirror
// image.
INSTANTIATE_TEST_SUITE_P(
    Directions, PlatformIrqlTest,
    ::testing::Values(IrqlCase{"RaiseUp", PASSIVE_LEVEL, true, DISPATCH_LEVEL, false},
                      IrqlCase{"RaiseSame", APC_LEVEL, true, APC_LEVEL, false},
                      IrqlCase{"RaiseDown", DISPATCH_LEVEL, true, PASSIVE_LEVEL, true},
                      IrqlCase{"LowerDown", DISPATCH_LEVEL, false, APC_LEVEL, false},
                      IrqlCase{"LowerUp", PASSIVE_LEVEL, false, DISPATCH_LEVEL, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qev::test
