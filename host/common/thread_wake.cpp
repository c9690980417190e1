/*
 * Gets a thread out of a blocking call by a signal whose handler does nothing, repeated until the
 * thread reports that it is done.
 */
#include "host/common/thread_wake.h"

#include <unistd.h>

namespace qevhost {
namespace {

void NoOp(int) {}

}  // namespace

void InstallWakeHandler() {
    struct sigaction wake {};
    wake.sa_handler = NoOp;
    sigemptyset(&wake.sa_mask);
    wake.sa_flags = 0;  // no SA_RESTART: a blocked read or wait returns EINTR
    sigaction(kWakeSignal, &wake, nullptr);
}

void BlockWakeSignal(bool block) {
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, kWakeSignal);
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &wake, nullptr);
}

void WakeUntil(pthread_t thread, const std::atomic<bool>& done) {
    while (!done.load()) {
        // A signal that lands just before the thread blocks interrupts nothing, hence another
        // about every 20 ms.
        pthread_kill(thread, kWakeSignal);
        for (int i = 0; i < 20 && !done.load(); ++i)
            usleep(1000);
    }
}

}  // namespace qevhost
