// The signal side of the image runtime that does not depend on the image's machine: the
// trapped signals, their handler's installation, the chain to whoever handled them before, and
// the last word of a handler that has no call into the image to abandon.
#pragma once

#include <signal.h>

#include <cstdint>

namespace qev::image {

// Installs `handler` for the trapped signals, on the alternate stack, once per process; the
// handlers found there before are kept for ChainTrap.
void InstallTrapHandler(void (*handler)(int, siginfo_t*, void*));
// Lets the trapped signals reach the calling thread: a program may block every signal in a
// thread (a server's worker, so that only one thread takes its stop signals), and a fault of the
// image met while they are blocked would end the process at once.
void UnblockTraps();
// A fault that is not the image's: whoever handled the signal before goes on with it.
void ChainTrap(int signal, siginfo_t* info, void* context);
// Async-signal-safe: writes what happened and where to stderr and aborts.
[[noreturn]] void StopInHandler(const char* what, uintptr_t where);

}  // namespace qev::image
