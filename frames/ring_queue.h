// Bounded first-in-first-out queue of pointers with a high-water mark. It never allocates per
// entry, never blocks and takes no lock: callers hold the queue's lock around each operation.
#pragma once

#include <ndis.h>

struct RingQueue {
    ULONG Head;       // slot of the oldest entry
    ULONG Count;      // entries held
    ULONG Capacity;   // slots, fixed at creation
    ULONG HighWater;  // the largest Count so far; never lowered
    PVOID Slots[1];   // Capacity slots follow the header
};

constexpr ULONG kRingQueueHeaderBytes = 4 * sizeof(ULONG);
static_assert(offsetof(RingQueue, Slots) == kRingQueueHeaderBytes);

// Bytes of a queue's block: 16 + 8 per slot.
constexpr ULONG RingQueueBytes(ULONG capacity) {
    return kRingQueueHeaderBytes + capacity * ULONG(sizeof(PVOID));
}

RingQueue* RingQueueCreate(ULONG capacity);
VOID RingQueueDestroy(RingQueue* queue);
// Returns entry when stored, NULL when the queue was full.
PVOID RingQueueEnqueue(RingQueue* queue, PVOID entry);
// Returns the oldest entry, NULL when empty.
PVOID RingQueueDequeue(RingQueue* queue);
// An entry handed on in the same hold of the lock as it came, as if enqueued and dequeued at
// once: the high-water mark counts it.
VOID RingQueuePassThrough(RingQueue* queue);
// The live entry `index` places behind the oldest one (index < Count).
inline PVOID RingQueueEntryAt(const RingQueue* queue, ULONG index) {
    ULONG slot = queue->Head + index;
    return queue->Slots[slot >= queue->Capacity ? slot - queue->Capacity : slot];
}
// Removes every entry equal to entry, keeping the order of the others. Returns entry when at
// least one was removed, NULL otherwise.
PVOID RingQueueRemoveMatching(RingQueue* queue, PVOID entry);
