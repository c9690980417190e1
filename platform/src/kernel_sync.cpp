// IRQL, spin locks and the I/O manager's cancel spin lock.
#include <sched.h>

#include <atomic>

#include "platform/src/machine_impl.h"

namespace qev {
thread_local constinit KIRQL t_irql __attribute__((tls_model("initial-exec"))) = PASSIVE_LEVEL;
thread_local constinit int t_held_locks __attribute__((tls_model("initial-exec"))) = 0;
}  // namespace qev
using qev::t_held_locks;
using qev::t_irql;

namespace {

// Read on every lock and level change. The platform is linked into its programs, never
// loaded late, so the static TLS model saves a __tls_get_addr call per access.
#define QEV_STATIC_TLS __attribute__((tls_model("initial-exec")))
thread_local ULONG_PTR t_owner_token QEV_STATIC_TLS = 0;
thread_local ULONG t_processor QEV_STATIC_TLS = 0;
std::atomic<unsigned> g_next_shard{0};

std::atomic<ULONG_PTR> g_next_token{1};

// The cancel spin lock of the I/O manager: one for the whole machine.
KSPIN_LOCK g_cancel_lock = 0;

ULONG_PTR OwnerToken() {
    if (t_owner_token == 0) {
        t_owner_token = g_next_token.fetch_add(1, std::memory_order_relaxed);
    }
    return t_owner_token;
}

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// `tried`: the caller's own exchange just found the lock held, so another at once would only
// take the line from the holder again; the waiter watches the word first.
void Spin(PKSPIN_LOCK lock, const char* service, bool tried = false) {
    ULONG_PTR token = OwnerToken();
    // The exchange comes first: a look at the word before it would fetch the line shared, and
    // the exchange fetch it again, under contention.
    ULONG_PTR expected = tried ? __atomic_load_n(lock, __ATOMIC_RELAXED) : 0;
    if (expected == 0 && __atomic_compare_exchange_n(lock, &expected, token, false,
                                                     __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        [[likely]] {
        ++t_held_locks;
        return;
    }
    if (expected == token) {
        // Spinning would never end; the second acquisition is ignored instead.
        qev::ReportViolation(qev::Format("%s: spin lock %s acquired again by the thread holding it",
                                         service, qev::PointerText(lock).c_str()));
        return;
    }
    unsigned spins = 0;
    for (;;) {
        do {
            CpuPause();
            // Many emulated processors may share few real ones: let the holder run.
            if (++spins % 512 == 0) {
                sched_yield();
            }
        } while (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0);
        expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, token, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            break;
        }
    }
    ++t_held_locks;
}

// False (and a violation) when the calling thread does not hold the lock.
bool Unlock(PKSPIN_LOCK lock, const char* service) {
    ULONG_PTR owner = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (owner != OwnerToken()) {
        qev::ReportViolation(qev::Format(
            "%s: spin lock %s released by a thread that does not hold it (%s)", service,
            qev::PointerText(lock).c_str(), owner == 0 ? "it is free" : "another thread holds it"));
        return false;
    }
    __atomic_store_n(lock, ULONG_PTR(0), __ATOMIC_RELEASE);
    --t_held_locks;
    return true;
}

// A spin lock raises to DISPATCH_LEVEL; above it (the crash path's HIGH_LEVEL) no lock may be
// taken. The level is kept where it is, so that the release restores it.
KIRQL RaiseForLock(const char* service) {
    KIRQL old = t_irql;
    if (old > DISPATCH_LEVEL) {
        qev::ReportViolation(qev::Format("%s: spin lock acquired at IRQL %d, above DISPATCH_LEVEL",
                                         service, int(old)));
        return old;
    }
    t_irql = DISPATCH_LEVEL;
    return old;
}

void Lower(KIRQL new_irql, const char* service) {
    if (new_irql > t_irql) {
        qev::ReportViolation(qev::Format("%s: IRQL %d is above the current IRQL %d", service,
                                         int(new_irql), int(t_irql)));
        return;
    }
    if (new_irql < DISPATCH_LEVEL && t_held_locks > 0) {
        qev::ReportViolation(
            qev::Format("%s: IRQL drops to %d while the thread still holds %d spin lock(s)",
                        service, int(new_irql), t_held_locks));
    }
    t_irql = new_irql;
}

}  // namespace

namespace qev {

void SpinMutex::LockContended() {
    for (unsigned spins = 1;; ++spins) {
        if (!held_.load(std::memory_order_relaxed) &&
            !held_.exchange(true, std::memory_order_acquire)) {
            return;
        }
        CpuPause();
        // The holder may be a thread that the scheduler has put aside.
        if (spins % 128 == 0) {
            sched_yield();
        }
    }
}

int HeldSpinLocks() {
    return t_held_locks;
}

thread_local constinit unsigned t_shard __attribute__((tls_model("initial-exec"))) = ~0u;

namespace {

// Threads living on each share. A new thread takes a share with the fewest, so that threads
// that run at once (a benchmark's or a host's workers, started and ended again and again) do
// not meet on one share while others stand empty; a thread gives its place back as it ends.
std::atomic<unsigned> g_threads_on_shard[kShards] = {};

struct ShardPlace {
    unsigned shard;
    ~ShardPlace() { g_threads_on_shard[shard].fetch_sub(1, std::memory_order_relaxed); }
};

}  // namespace

unsigned AssignThreadShard() {
    const unsigned start = g_next_shard.fetch_add(1, std::memory_order_relaxed);
    unsigned best = start % kShards;
    unsigned fewest = ~0u;
    for (unsigned i = 0; i < kShards; ++i) {
        const unsigned shard = (start + i) % kShards;
        const unsigned threads = g_threads_on_shard[shard].load(std::memory_order_relaxed);
        if (threads < fewest) {
            fewest = threads;
            best = shard;
        }
    }
    g_threads_on_shard[best].fetch_add(1, std::memory_order_relaxed);
    // Constructed here, on the thread's first request, and destroyed as the thread ends.
    thread_local ShardPlace place{best};
    place.shard = best;
    t_shard = best;
    return best;
}

void SetCurrentProcessor(ULONG processor) {
    t_processor = processor;
}

KIRQL SwapIrql(KIRQL level) {
    KIRQL old = t_irql;
    t_irql = level;
    return old;
}

bool HoldsCancelSpinLock() {
    return t_owner_token != 0 && __atomic_load_n(&g_cancel_lock, __ATOMIC_RELAXED) == t_owner_token;
}

void ForceReleaseCancelSpinLock(KIRQL restore) {
    if (HoldsCancelSpinLock()) {
        __atomic_store_n(&g_cancel_lock, ULONG_PTR(0), __ATOMIC_RELEASE);
        --t_held_locks;
    }
    t_irql = restore;
}

void DriverCallScope::ReportReturn() {
    if (t_held_locks != held_before_) {
        ReportViolation(
            Format("%s returned holding %d spin lock(s)", what_, t_held_locks - held_before_));
        t_held_locks = held_before_;
    }
    if (t_irql != level_) {
        ReportViolation(
            Format("%s returned at IRQL %d instead of %d", what_, int(t_irql), int(level_)));
    }
}

}  // namespace qev

KIRQL NTAPI KeGetCurrentIrql() {
    return t_irql;
}

// Threads that are not emulated processors count as processor 0.
ULONG NTAPI KeGetCurrentProcessorNumber() {
    return t_processor;
}

VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    qev::CurrentImpl("KeRaiseIrql");
    if (NewIrql < t_irql) {
        qev::ReportViolation(qev::Format("KeRaiseIrql: IRQL %d is below the current IRQL %d",
                                         int(NewIrql), int(t_irql)));
        *OldIrql = t_irql;
        return;
    }
    *OldIrql = t_irql;
    t_irql = NewIrql;
}

VOID NTAPI KeLowerIrql(KIRQL NewIrql) {
    qev::CurrentImpl("KeLowerIrql");
    Lower(NewIrql, "KeLowerIrql");
}

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELAXED);
}

namespace {

// The uncommon cases of the two services below, out of line, so that their common case needs no
// stack frame and no saved registers.
[[gnu::noinline]] KIRQL QEV_WINDOWS_C AcquireRaiseToDpcSlow(PKSPIN_LOCK SpinLock, bool tried) {
    KIRQL old = RaiseForLock("KeAcquireSpinLockRaiseToDpc");
    Spin(SpinLock, "KeAcquireSpinLockRaiseToDpc", tried);
    return old;
}

[[gnu::noinline]] void QEV_WINDOWS_C ReleaseSlow(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    if (!Unlock(SpinLock, "KeReleaseSpinLock")) {
        return;
    }
    Lower(NewIrql, "KeReleaseSpinLock");
}

}  // namespace

KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    qev::CurrentImpl("KeAcquireSpinLockRaiseToDpc");
    // The common case in one place: a free lock taken at or below DISPATCH_LEVEL.
    KIRQL old = t_irql;
    ULONG_PTR token = t_owner_token;
    ULONG_PTR expected = 0;
    const bool tried = old <= DISPATCH_LEVEL && token != 0;
    if (tried && __atomic_compare_exchange_n(SpinLock, &expected, token, false, __ATOMIC_ACQUIRE,
                                             __ATOMIC_RELAXED)) [[likely]] {
        t_irql = DISPATCH_LEVEL;
        ++t_held_locks;
        return old;
    }
    return AcquireRaiseToDpcSlow(SpinLock, tried);
}

VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    qev::CurrentImpl("KeReleaseSpinLock");
    // The common case: the holder gives the lock back and returns to a level it may be at.
    ULONG_PTR token = t_owner_token;
    if (token != 0 && __atomic_load_n(SpinLock, __ATOMIC_RELAXED) == token && NewIrql <= t_irql &&
        (NewIrql >= DISPATCH_LEVEL || t_held_locks == 1)) [[likely]] {
        __atomic_store_n(SpinLock, ULONG_PTR(0), __ATOMIC_RELEASE);
        --t_held_locks;
        t_irql = NewIrql;
        return;
    }
    ReleaseSlow(SpinLock, NewIrql);
}

VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    qev::CurrentImpl("KeAcquireSpinLockAtDpcLevel");
    if (t_irql != DISPATCH_LEVEL) {
        qev::ReportViolation(
            qev::Format("KeAcquireSpinLockAtDpcLevel: called at IRQL %d, %s", int(t_irql),
                        t_irql < DISPATCH_LEVEL ? "below DISPATCH_LEVEL" : "above DISPATCH_LEVEL"));
    }
    Spin(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    qev::CurrentImpl("KeReleaseSpinLockFromDpcLevel");
    Unlock(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) {
    qev::CurrentImpl("IoAcquireCancelSpinLock");
    KIRQL old = RaiseForLock("IoAcquireCancelSpinLock");
    Spin(&g_cancel_lock, "IoAcquireCancelSpinLock");
    *Irql = old;
}

VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) {
    qev::CurrentImpl("IoReleaseCancelSpinLock");
    if (!Unlock(&g_cancel_lock, "IoReleaseCancelSpinLock")) {
        return;
    }
    Lower(Irql, "IoReleaseCancelSpinLock");
}
