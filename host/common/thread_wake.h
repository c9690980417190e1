// A thread blocked in a call (a read of a device, a wait for events) is woken by a signal whose
// handler does nothing: the call ends with EINTR, and the thread looks at why it was woken.
// Waiting in the call itself costs less than asking poll(2) first whether to.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace qevhost {

constexpr int kWakeSignal = SIGUSR2;

// Installs the handler, without SA_RESTART. The threads to be woken keep the signal unblocked.
void InstallWakeHandler();
// Blocks or unblocks the signal in the calling thread (threads inherit the mask).
void BlockWakeSignal(bool block);

// Signals `thread` until `done` is set. A signal that comes just before the thread enters its
// call is not seen by the call, so it is repeated.
void WakeUntil(pthread_t thread, const std::atomic<bool>& done);

}  // namespace qevhost
