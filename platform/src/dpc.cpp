// Deferred procedure calls: one machine-wide queue, run either when a test asks (manual mode)
// or by the emulated processors at DISPATCH_LEVEL (threaded mode).
#include "platform/src/machine_impl.h"

namespace qev {

namespace {

// Both bits live in dpc->State and can be set together: a routine that inserts its own object
// again while it runs leaves that object queued and running at once.
constexpr LONG kQueued = 1;
constexpr LONG kRunning = 2;

void SetBits(PKDPC dpc, LONG bits) {
    __atomic_fetch_or(&dpc->State, bits, __ATOMIC_SEQ_CST);
}
void ClearBits(PKDPC dpc, LONG bits) {
    __atomic_fetch_and(&dpc->State, ~bits, __ATOMIC_SEQ_CST);
}

// Compares half-open ranges, so neighbours that only touch do not overlap: an object of 64 bytes
// at 0x100 ends at 0x140 and misses a block that starts at 0x140.
bool Overlaps(const void* object, size_t object_size, const void* block, size_t block_size) {
    auto a = reinterpret_cast<uintptr_t>(object);
    auto b = reinterpret_cast<uintptr_t>(block);
    return a < b + block_size && b < a + object_size;
}

}  // namespace

DpcEngine::~DpcEngine() {
    Stop();
}

// Manual mode starts no threads, so entries stay queued until RunQueued or Flush runs them on the
// caller's thread. In threaded mode a count of 0 still gives one processor.
void DpcEngine::Start(DpcMode mode, unsigned processors) {
    mode_ = mode;
    if (mode != DpcMode::Threaded) {
        return;
    }
    for (unsigned i = 0; i < (processors == 0 ? 1 : processors); ++i) {
        workers_.emplace_back([this, i] { Processor(i); });
    }
}

void DpcEngine::Stop() {
    {
        // Setting the flag under mu_ keeps a worker from missing the wakeup between testing its
        // condition and going to sleep. The lock must be released before the joins, because
        // workers need it to finish.
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
    // With the list empty, a second Stop, such as the destructor's after an explicit one, joins
    // nothing.
    workers_.clear();
}

void DpcEngine::Processor(unsigned index) {
    SetCurrentProcessor(index);
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Stopping wins over pending work: entries still in queue_ stay there, where DropQueued
        // can collect them.
        if (stopping_) {
            return;
        }
        RunFront(lock);
    }
}

// Expects mu_ held and queue_ not empty, and returns with mu_ held again. The lock is dropped
// around the routine, because the routine may call Insert or Remove, which take the same mutex.
void DpcEngine::RunFront(std::unique_lock<std::mutex>& lock) {
    Entry entry = queue_.front();
    queue_.pop_front();
    PKDPC dpc = entry.dpc;
    // The routine sees the arguments of the insertion that queued it; a new insertion while it
    // runs queues it again with its own.
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID argument1 = dpc->SystemArgument1;
    PVOID argument2 = dpc->SystemArgument2;
    SetBits(dpc, kRunning);
    ClearBits(dpc, kQueued);
    // The entry moves from queue_ to running_ under one hold of the lock, so ActiveIn and Flush
    // find it in one list or the other. active_ counts both lists and so does not change here.
    running_.push_back(entry);
    lock.unlock();
    {
        DriverCallScope scope(DISPATCH_LEVEL, "DPC routine");
        CallDriver(routine, dpc, context, argument1, argument2);
    }
    lock.lock();
    // Matches by sequence, not by object: the same DPC can be running on two processors, and each
    // run must remove its own entry.
    for (auto it = running_.begin(); it != running_.end(); ++it) {
        if (it->sequence == entry.sequence) {
            running_.erase(it);
            break;
        }
    }
    bool still_running = false;
    for (const Entry& other : running_) {
        still_running = still_running || other.dpc == dpc;
    }
    // Only the last run of the object to finish clears the bit.
    if (!still_running) {
        ClearBits(dpc, kRunning);
    }
    active_.fetch_sub(1, std::memory_order_relaxed);
    idle_cv_.notify_all();
}

void DpcEngine::Initialize(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
    dpc->Type = 0x13;  // a DPC object
    dpc->Importance = 1;
    dpc->Number = 0;
    dpc->DpcListEntry = LIST_ENTRY{nullptr, nullptr};
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
    dpc->SystemArgument1 = nullptr;
    dpc->SystemArgument2 = nullptr;
    dpc->DpcData = nullptr;
    // Insert and Remove test State, so it must be zero before the object's first use, whatever its
    // memory held.
    __atomic_store_n(&dpc->State, 0, __ATOMIC_SEQ_CST);
}

BOOLEAN DpcEngine::Insert(PKDPC dpc, PVOID argument1, PVOID argument2) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // An object has at most one queue entry. A second insertion fails and leaves the first
        // one's arguments in place; an object that is only running can be queued again.
        if (__atomic_load_n(&dpc->State, __ATOMIC_SEQ_CST) & kQueued) {
            return FALSE;
        }
        if (stopping_) {
            return FALSE;
        }
        dpc->SystemArgument1 = argument1;
        dpc->SystemArgument2 = argument2;
        SetBits(dpc, kQueued);
        // The number is taken and the entry appended under the same lock, so queue_ stays in
        // ascending sequence order. RunQueued and Flush rely on this when they look at the front
        // alone.
        queue_.push_back(Entry{dpc, next_sequence_++});
        active_.fetch_add(1, std::memory_order_relaxed);
    }
    work_cv_.notify_one();
    return TRUE;
}

// Withdraws only a run that has not begun. A routine already running goes on, and the call does
// not wait for it.
BOOLEAN DpcEngine::Remove(PKDPC dpc) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!(__atomic_load_n(&dpc->State, __ATOMIC_SEQ_CST) & kQueued)) {
        return FALSE;
    }
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->dpc == dpc) {
            queue_.erase(it);
            ClearBits(dpc, kQueued);
            active_.fetch_sub(1, std::memory_order_relaxed);
            // A flush may be waiting for the very entry just removed.
            idle_cv_.notify_all();
            return TRUE;
        }
    }
    return FALSE;
}

size_t DpcEngine::RunQueued() {
    std::unique_lock<std::mutex> lock(mu_);
    // Bounds the loop to entries present at the call. If 6 and 7 are queued, last is 7; should the
    // routine of 6 queue itself again as 8, the loop runs 6 and 7, leaves 8 and returns 2.
    uint64_t last = next_sequence_ - 1;
    size_t ran = 0;
    while (!queue_.empty() && queue_.front().sequence <= last) {
        RunFront(lock);
        ++ran;
    }
    return ran;
}

void DpcEngine::Flush() {
    if (mode_ == DpcMode::Manual) {
        RunQueued();
        return;
    }
    std::unique_lock<std::mutex> lock(mu_);
    uint64_t last = next_sequence_ - 1;
    // Runs queued after the flush began, even of the same objects, are not waited for: under
    // steady traffic some processor is always busy and the flush would never end.
    idle_cv_.wait(lock, [&] {
        if (stopping_) {
            return true;
        }
        if (!queue_.empty() && queue_.front().sequence <= last) {
            return false;
        }
        for (const Entry& running : running_) {
            if (running.sequence <= last) {
                return false;
            }
        }
        return true;
    });
}

size_t DpcEngine::Queued() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.size();
}

std::string DpcEngine::ActiveIn(const void* block, size_t size) {
    // Skips the lock when nothing is queued or running.
    if (active_.load(std::memory_order_relaxed) == 0) {
        return {};
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (const Entry& entry : queue_) {
        if (Overlaps(entry.dpc, sizeof(KDPC), block, size)) {
            return "a DPC object that is still queued (" + PointerText(entry.dpc) + ")";
        }
    }
    for (const Entry& running : running_) {
        if (Overlaps(running.dpc, sizeof(KDPC), block, size)) {
            return "a DPC object whose routine is still running (" + PointerText(running.dpc) + ")";
        }
    }
    return {};
}

// Empties the queue without running anything and returns the objects, which may then be inserted
// again. Running routines are not affected.
std::vector<PKDPC> DpcEngine::DropQueued() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<PKDPC> dropped;
    for (const Entry& entry : queue_) {
        ClearBits(entry.dpc, kQueued);
        dropped.push_back(entry.dpc);
        active_.fetch_sub(1, std::memory_order_relaxed);
    }
    queue_.clear();
    idle_cv_.notify_all();
    return dropped;
}

// A snapshot that lists an object once for each of its current runs.
std::vector<PKDPC> DpcEngine::Running() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<PKDPC> running;
    for (const Entry& entry : running_) {
        running.push_back(entry.dpc);
    }
    return running;
}

void DpcEngine::WaitIdle() {
    std::unique_lock<std::mutex> lock(mu_);
    // Entries still in queue_ do not hold this up; only routines already started do.
    idle_cv_.wait(lock, [&] { return stopping_ || running_.empty(); });
}

std::string ActiveDpcIn(const void* block, size_t size) {
    Machine* machine = Machine::CurrentOrNull();
    return machine == nullptr ? std::string() : machine->impl().dpcs.ActiveIn(block, size);
}

}  // namespace qev

VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    qev::CurrentImpl("KeInitializeDpc").dpcs.Initialize(Dpc, DeferredRoutine, DeferredContext);
}

BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    return qev::CurrentImpl("KeInsertQueueDpc").dpcs.Insert(Dpc, SystemArgument1, SystemArgument2);
}

BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc) {
    return qev::CurrentImpl("KeRemoveQueueDpc").dpcs.Remove(Dpc);
}

VOID NTAPI KeFlushQueuedDpcs() {
    qev::Machine::Impl& machine = qev::CurrentImpl("KeFlushQueuedDpcs");
    // DPC routines run at DISPATCH_LEVEL, and in threaded mode a flush from inside one would wait
    // for its own entry in running_ to go. The call is reported and returns without flushing.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        qev::ReportViolation(
            qev::Format("KeFlushQueuedDpcs called at IRQL %d (a wait at DISPATCH_LEVEL or above)",
                        int(KeGetCurrentIrql())));
        return;
    }
    machine.dpcs.Flush();
}
