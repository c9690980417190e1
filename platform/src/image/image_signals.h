// The signal side of the image runtime that does not depend on the image's machine: the
// trapped signals, their handler's installation, the chain to whoever handled them before, and
// the last word of a handler that has no call into the image to abandon.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qev::image {

// Installs `handler` for the trapped signals, on the alternate stack, once per process; the
// handlers found there before are kept for ChainTrap.
void InstallTrapHandler(void (*handler)(int, siginfo_t*, void*));
// Lets the trapped signals reach the calling thread: a program may block every signal in a
// thread (a server's worker, so that only one thread takes its stop signals), and a fault of the
// image met while they are blocked would end the process at once.
void UnblockTraps();
// Set while a memory service (memcpy and its kin) runs for the image. A fault there on an address
// the image gave it is dispatched in the image from its call, as the kernel's copy faulting on a
// user address unwinds to the driver's handler; the service's frames hold nothing to release.
extern thread_local constinit bool t_in_memory_service __attribute__((tls_model("initial-exec")));
// The fences keep the stores where they stand: nothing the compiler sees reads the flag (memset
// reads no memory at all), and only the signal handler does.
struct MemoryServiceScope {
    MemoryServiceScope() {
        t_in_memory_service = true;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~MemoryServiceScope() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        t_in_memory_service = false;
    }
    MemoryServiceScope(const MemoryServiceScope&) = delete;
    MemoryServiceScope& operator=(const MemoryServiceScope&) = delete;
};
// The service whose fault the trap handler sent on to the dispatch, for its report.
extern thread_local constinit const char* t_faulted_service
    __attribute__((tls_model("initial-exec")));

// Whether the instruction at `code` is one only the kernel may run, which a Linux process meets as
// a general protection fault: its opcode past the legacy prefixes and, in 64-bit code
// (`long_mode`), a REX. Signal-safe.
bool IsPrivilegedOpcode(const uint8_t* code, size_t available, bool long_mode);

// Whether `below` bytes beneath `address` are free before the image stack's guard of `state` (a
// thread's image state, whatever its machine).
template <typename State, typename Word>
bool Room(const State& state, Word address, Word below) {
    if (address >= state.stack_low && address < state.stack_high) {
        return address - state.stack_low >= below;
    }
    return true;
}

// A fault that is not the image's: whoever handled the signal before goes on with it.
void ChainTrap(int signal, siginfo_t* info, void* context);
// Async-signal-safe: writes what happened and where to stderr and aborts.
[[noreturn]] void StopInHandler(const char* what, uintptr_t where);

// A fault met outside every loaded image: the emulation, on the image's stack, ran into its guard
// (the end); a memory service faulted on an address the image gave it (sent on to the dispatch
// by `service_fault`); else the fault is someone else's (chained).
template <typename Word>
void TrapOutsideImages(int signal, siginfo_t* info, void* raw, bool guard_hit, Word pc, Word fault,
                       bool (*service_fault)(ucontext_t*, const siginfo_t*, Word)) {
    if (guard_hit) {
        StopInHandler("stack overflow: the emulation, running on the image's stack, hit its guard",
                      pc);
    }
    if ((signal == SIGSEGV || signal == SIGBUS) && t_in_memory_service &&
        service_fault(static_cast<ucontext_t*>(raw), info, fault)) {
        return;
    }
    ChainTrap(signal, info, raw);
}

}  // namespace qev::image
