#include "driver/adapter.h"

namespace {
constexpr LONG kRundownActive = 1;
constexpr LONG kReference = 2;
// Below DISPATCH_LEVEL the halt waits for references in steps of this many microseconds.
constexpr ULONG kRundownPollMicroseconds = 1000;
}  // namespace

BOOLEAN AcquireAdapterReference(Adapter* adapter) {
    LONG volatile* word = &adapter->ControlDeviceState.Rundown;
    LONG seen = ReadNoFence(word);
    for (;;) {
        if (seen & kRundownActive) {
            return FALSE;
        }
        LONG before = InterlockedCompareExchange(word, seen + kReference, seen);
        if (before == seen) {
            return TRUE;
        }
        seen = before;
    }
}

VOID ReleaseAdapterReference(Adapter* adapter) {
    InterlockedExchangeAdd(&adapter->ControlDeviceState.Rundown, -kReference);
}

VOID WaitForAdapterRundown(Adapter* adapter) {
    LONG volatile* word = &adapter->ControlDeviceState.Rundown;
    LONG seen = ReadNoFence(word);
    while (InterlockedCompareExchange(word, seen | kRundownActive, seen) != seen) {
        seen = ReadNoFence(word);
    }
    // An interlocked read, so that everything the last holder did before its release is
    // ordered ahead of the teardown that follows.
    while (InterlockedExchangeAdd(word, 0) != kRundownActive) {
        NdisMSleep(kRundownPollMicroseconds);
    }
}
