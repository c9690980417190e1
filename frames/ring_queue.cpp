/*
 * Keeps pointers in a fixed circle of slots, described by the oldest entry's slot and a count;
 * where the next entry goes is derived from these two. Enqueue changes only the count, dequeue
 * changes both, and removal by value closes the gaps while the head stays put.
 */
#include "frames/ring_queue.h"

#include "driver/tagged_memory.h"

RingQueue* RingQueueCreate(ULONG capacity) {
    auto* queue = static_cast<RingQueue*>(AllocateTagged(RingQueueBytes(capacity), TRUE));
    if (queue == NULL) {
        return NULL;
    }
    queue->Head = 0;
    queue->Count = 0;
    queue->Capacity = capacity;
    queue->HighWater = 0;
    return queue;
}

VOID RingQueueDestroy(RingQueue* queue) {
    if (queue == NULL) {
        return;
    }
    // Frees only the block: whatever the remaining entries point to must be drained by the caller
    // first.
    FreeTagged(queue, RingQueueBytes(queue->Capacity));
}

namespace {
// Indices wrap by one subtraction: they never reach twice the capacity.
ULONG Wrap(ULONG index, ULONG capacity) {
    return index >= capacity ? index - capacity : index;
}

// The status text reads Count and HighWater without the lock.
VOID RaiseHighWater(RingQueue* queue, ULONG count) {
    if (count > queue->HighWater) {
        WriteULongNoFence(&queue->HighWater, count);
    }
}

VOID SetCount(RingQueue* queue, ULONG count) {
    WriteULongNoFence(&queue->Count, count);
    RaiseHighWater(queue, count);
}
}  // namespace

VOID RingQueuePassThrough(RingQueue* queue) {
    RaiseHighWater(queue, queue->Count + 1);
}

PVOID RingQueueEnqueue(RingQueue* queue, PVOID entry) {
    if (queue->Count == queue->Capacity) {
        return NULL;
    }
    // With capacity 4, Head 3 and Count 2, slots 3 and 0 are live and index 5 wraps to slot 1.
    queue->Slots[Wrap(queue->Head + queue->Count, queue->Capacity)] = entry;
    SetCount(queue, queue->Count + 1);
    return entry;
}

PVOID RingQueueDequeue(RingQueue* queue) {
    if (queue->Count == 0) {
        return NULL;
    }
    PVOID entry = queue->Slots[queue->Head];
    queue->Head = Wrap(queue->Head + 1, queue->Capacity);
    SetCount(queue, queue->Count - 1);
    return entry;
}

PVOID RingQueueRemoveMatching(RingQueue* queue, PVOID entry) {
    ULONG read = queue->Head;
    ULONG write = queue->Head;
    ULONG removed = 0;
    ULONG remaining = queue->Count;
    // Compacts in place: write never overtakes read, so no unread entry is lost. Removing B from
    // A, B, C in slots 3, 0, 1 of 4 moves C to slot 0.
    for (ULONG n = queue->Count; n > 0; --n) {
        PVOID current = queue->Slots[read];
        if (current == entry) {
            ++removed;
            --remaining;
        } else {
            queue->Slots[write] = current;
            write = Wrap(write + 1, queue->Capacity);
        }
        read = Wrap(read + 1, queue->Capacity);
    }
    // The count cannot grow here, so the high-water mark needs no update.
    WriteULongNoFence(&queue->Count, remaining);
    return removed != 0 ? entry : NULL;
}
