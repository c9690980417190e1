// DPCs: queueing rules, manual runs, the processors of threaded mode and the flush.
#include <ndis.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "tests/platform/platform_fixture.h"

namespace qev::test {
namespace {

// Queues DPCs and checks when, in what order, at what IRQL and with which arguments their routines
// run. The routines are plain functions, so they reach the test through globals: g_runs points at
// the fixture's record of runs, g_gate at a gate that holds a routine in place. In the base
// fixture a DPC waits until the test calls RunQueuedDpcs or the flush. In the threaded one it runs
// concurrently with the test, which therefore waits for a count or a flush and locks the record
// before reading it.
struct Runs {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<PVOID, PVOID>> seen;  // context, first argument
    std::vector<KIRQL> irqls;
    int count = 0;
    // The lock covers all the updates, so whoever sees count at 1 also finds entry 0 in both
    // vectors.
    void Record(PVOID context, PVOID argument) {
        std::lock_guard<std::mutex> lock(mu);
        seen.emplace_back(context, argument);
        irqls.push_back(KeGetCurrentIrql());
        ++count;
        cv.notify_all();
    }
    // Runs recorded before the call count too, because the predicate is tested first. After 30
    // seconds it returns false instead of hanging the test.
    bool WaitFor(int n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n; });
    }
};
Runs* g_runs = nullptr;
std::atomic<bool> g_requeued{false};

VOID NTAPI RecordRun(PKDPC, PVOID context, PVOID argument1, PVOID) {
    g_runs->Record(context, argument1);
}

class PlatformDpcTest : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        g_runs = &runs_;
        g_requeued = false;
    }
    void TearDown() override {
        // The base teardown comes first, so a routine that still ran during it would find g_runs
        // valid.
        PlatformTest::TearDown();
        g_runs = nullptr;
        g_requeued = false;
    }
    Runs runs_;
};

// Only the addresses are used, as distinct pointers to recognize contexts and arguments by.
int kContextA, kContextB, kArgument1, kArgument2;

TEST_F(PlatformDpcTest, InsertRefusesAQueuedDpcAndRemoveTakesItBack) {
    KDPC a;
    KeInitializeDpc(&a, RecordRun, &kContextA);
    EXPECT_TRUE(KeInsertQueueDpc(&a, &kArgument1, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&a, &kArgument2, nullptr));
    EXPECT_EQ(machine().QueuedDpcs(), 1u);
    EXPECT_TRUE(KeRemoveQueueDpc(&a));
    EXPECT_FALSE(KeRemoveQueueDpc(&a));
    EXPECT_EQ(machine().QueuedDpcs(), 0u);
    EXPECT_EQ(machine().RunQueuedDpcs(), 0u);
    EXPECT_EQ(runs_.count, 0);
}

TEST_F(PlatformDpcTest, ManualRunTakesTheQueueInOrderAtDispatchWithTheFirstArguments) {
    KDPC a;
    KDPC b;
    KeInitializeDpc(&a, RecordRun, &kContextA);
    KeInitializeDpc(&b, RecordRun, &kContextB);
    // Queued in the reverse of the order of initialization, so the run order can only come from
    // the queue.
    EXPECT_TRUE(KeInsertQueueDpc(&b, &kArgument2, nullptr));
    EXPECT_TRUE(KeInsertQueueDpc(&a, &kArgument1, nullptr));
    // The refused insert must not replace the argument already queued: b still runs with
    // kArgument2.
    EXPECT_FALSE(KeInsertQueueDpc(&b, &kArgument1, nullptr));
    EXPECT_EQ(machine().RunQueuedDpcs(), 2u);
    ASSERT_EQ(runs_.seen.size(), 2u);
    EXPECT_EQ(runs_.seen[0].first, &kContextB);
    EXPECT_EQ(runs_.seen[0].second, &kArgument2);
    EXPECT_EQ(runs_.seen[1].first, &kContextA);
    EXPECT_EQ(runs_.seen[1].second, &kArgument1);
    EXPECT_EQ(runs_.irqls, (std::vector<KIRQL>{DISPATCH_LEVEL, DISPATCH_LEVEL}));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Once it has run, it may be queued again.
    EXPECT_TRUE(KeInsertQueueDpc(&a, nullptr, nullptr));
    KeFlushQueuedDpcs();  // manual mode: the flush runs what is queued
    EXPECT_EQ(runs_.count, 3);
}

// Queues itself again from its first run only.
VOID NTAPI Requeue(PKDPC dpc, PVOID, PVOID, PVOID) {
    // exchange returns the old value, so the first run sees false and queues the DPC, and the
    // second sees true and stops. That makes two runs in all.
    if (!g_requeued.exchange(true)) {
        EXPECT_TRUE(KeInsertQueueDpc(dpc, nullptr, nullptr));
    }
    g_runs->Record(nullptr, nullptr);
}

TEST_F(PlatformDpcTest, ADpcQueuedByItsOwnRoutineWaitsForTheNextManualRun) {
    KDPC dpc;
    KeInitializeDpc(&dpc, Requeue, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    // A manual run takes only what was queued when it began. Had it drained the queue until empty,
    // it would return 2 here and 0 the next time.
    EXPECT_EQ(machine().RunQueuedDpcs(), 1u);
    EXPECT_EQ(machine().QueuedDpcs(), 1u);
    EXPECT_EQ(machine().RunQueuedDpcs(), 1u);
    EXPECT_EQ(runs_.count, 2);
}

using VerifierDpcTest = PlatformDpcTest;

TEST_F(VerifierDpcTest, CatchesAFreedBlockThatHoldsAQueuedDpc) {
    PVOID block;
    ASSERT_EQ(NdisAllocateMemoryWithTag(&block, 64 + sizeof(KDPC), Tag("Dpcs")),
              NDIS_STATUS_SUCCESS);
    // The DPC sits 64 bytes into the block, so comparing only the block's start address with
    // queued DPCs would miss it.
    auto* dpc = reinterpret_cast<PKDPC>(static_cast<UCHAR*>(block) + 64);
    KeInitializeDpc(dpc, RecordRun, nullptr);
    KeInsertQueueDpc(dpc, nullptr, nullptr);
    NdisFreeMemory(block, 64 + sizeof(KDPC), 0);
    EXPECT_TRUE(HasViolation({"'Dpcs'", "still queued"})) << ViolationText();
    // The block was held back, so the DPC still runs on valid memory.
    EXPECT_EQ(machine().RunQueuedDpcs(), 1u);
    EXPECT_EQ(machine().PoolOf(Tag("Dpcs")).live_blocks, 0);
}

TEST_F(VerifierDpcTest, CatchesAFlushAtDispatchLevel) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The flush may have to wait for routines, which is not allowed at DISPATCH_LEVEL. The call
    // still returns here, so the level can be lowered again.
    KeFlushQueuedDpcs();
    KeLowerIrql(old);
    EXPECT_TRUE(HasViolation({"KeFlushQueuedDpcs", "DISPATCH_LEVEL"})) << ViolationText();
}

class PlatformThreadedDpcTest : public PlatformDpcTest {
  protected:
    MachineOptions Options() const override {
        MachineOptions options;
        options.dpc_mode = DpcMode::Threaded;
        options.processors = 3;
        return options;
    }
};

struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool open = false;
    // Atomic because the flushing thread reads it without taking the mutex; the other two flags
    // are guarded by mu.
    std::atomic<bool> finished{false};
};
Gate* g_gate = nullptr;

VOID NTAPI WaitAtGate(PKDPC, PVOID, PVOID, PVOID) {
    std::unique_lock<std::mutex> lock(g_gate->mu);
    g_gate->started = true;
    g_gate->cv.notify_all();
    // The wait gives up the mutex, which lets the test set open. A second run finds open still
    // true and passes straight through.
    g_gate->cv.wait(lock, [] { return g_gate->open; });
    g_gate->finished = true;
}

TEST_F(PlatformThreadedDpcTest, RunsOnAProcessorAtDispatchLevel) {
    KDPC dpc;
    KeInitializeDpc(&dpc, RecordRun, &kContextA);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, &kArgument1, nullptr));
    ASSERT_TRUE(runs_.WaitFor(1));
    // The count rises inside the routine, which may not have returned yet. The flush makes sure it
    // has before the DPC on this stack goes away.
    KeFlushQueuedDpcs();
    std::lock_guard<std::mutex> lock(runs_.mu);
    EXPECT_EQ(runs_.irqls.at(0), DISPATCH_LEVEL);
    EXPECT_EQ(runs_.seen.at(0).second, &kArgument1);
}

TEST_F(PlatformThreadedDpcTest, FlushWaitsForARunningRoutine) {
    Gate gate;
    g_gate = &gate;
    KDPC dpc;
    KeInitializeDpc(&dpc, WaitAtGate, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    {
        std::unique_lock<std::mutex> lock(gate.mu);
        ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate.started; }));
    }
    // Running, no longer queued: it may be queued again meanwhile.
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    std::promise<void> flushing;
    // Needs no lock: the flusher writes it, and the test reads it only after the join.
    bool finished_when_flushed = false;
    std::thread flusher([&] {
        flushing.set_value();
        KeFlushQueuedDpcs();
        finished_when_flushed = gate.finished;
    });
    // The flusher is known to be running, though perhaps not yet inside the flush. The check holds
    // either way, since the flush may not return before the routine finishes.
    flushing.get_future().wait();
    {
        std::lock_guard<std::mutex> lock(gate.mu);
        gate.open = true;
    }
    gate.cv.notify_all();
    flusher.join();
    EXPECT_TRUE(finished_when_flushed);
    // The second run also uses the gate and the DPC on this stack, so it must be over before
    // g_gate is cleared.
    KeFlushQueuedDpcs();
    g_gate = nullptr;
}

TEST_F(PlatformThreadedDpcTest, ADpcQueuedAgainWhileItRunsRunsAgain) {
    KDPC dpc;
    KeInitializeDpc(&dpc, Requeue, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    EXPECT_TRUE(runs_.WaitFor(2));
    KeFlushQueuedDpcs();
    EXPECT_EQ(machine().QueuedDpcs(), 0u);
    std::lock_guard<std::mutex> lock(runs_.mu);
    EXPECT_EQ(runs_.count, 2);
}

// Two DPCs that queue themselves again from their routines keep some processor busy at every
// moment, as a driver's DPCs do under steady traffic.
std::atomic<bool> g_keep_busy{false};
std::atomic<int> g_busy_runs{0};

VOID NTAPI StayBusy(PKDPC dpc, PVOID, PVOID, PVOID) {
    ++g_busy_runs;
    if (g_keep_busy) {
        KeInsertQueueDpc(dpc, nullptr, nullptr);
    }
}

TEST_F(PlatformThreadedDpcTest, FlushIsNotHeldUpByDpcsQueuedAfterIt) {
    g_keep_busy = true;
    g_busy_runs = 0;
    KDPC busy[2];
    for (KDPC& dpc : busy) {
        KeInitializeDpc(&dpc, StayBusy, nullptr);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
    }
    KDPC once;
    KeInitializeDpc(&once, RecordRun, &kContextA);
    KeInsertQueueDpc(&once, &kArgument1, nullptr);
    // Lets the self-queueing traffic get going before the flush starts.
    while (g_busy_runs < 100) {
        std::this_thread::yield();
    }
    auto flushed = std::async(std::launch::async, [] { KeFlushQueuedDpcs(); });
    // The flush owes nothing to the runs queued after it began; the generous wait only bounds
    // a failure.
    bool returned = flushed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Cleared before the wait, so that even a flush held up by the traffic can end once the two
    // DPCs stop queueing themselves.
    g_keep_busy = false;
    flushed.wait();
    EXPECT_TRUE(returned) << "the flush waited for DPCs queued after it";
    // A run that saw the flag still set queued one more; the first flush waits for it.
    KeFlushQueuedDpcs();
    // A run that read the flag before it was cleared may queue its DPC after the previous flush
    // began. The resulting run finds the flag clear and queues nothing, so this flush leaves the
    // queue empty.
    KeFlushQueuedDpcs();
    EXPECT_EQ(machine().QueuedDpcs(), 0u);
    std::lock_guard<std::mutex> lock(runs_.mu);
    EXPECT_EQ(runs_.count, 1);
}

}  // namespace
}  // namespace qev::test
