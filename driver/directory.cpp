#include "driver/directory.h"

#include "driver/adapter.h"
#include "driver/tagged_memory.h"

DirectoryBucket* AdapterDirectory = NULL;

namespace {
constexpr ULONG kBusyWaitMicroseconds = 10000;
// Holders keep the lock for a few list steps: a waiter watches it this many times before it
// sleeps, so that two requests meeting at a bucket do not cost one of them 10 ms.
constexpr ULONG kBusyWaitSpins = 256;

DirectoryBucket* BucketOf(const void* deviceObject) {
    return &AdapterDirectory[DirectoryBucketIndex(deviceObject)];
}
}  // namespace

BOOLEAN BusyWaitLockAcquire(BusyWaitLock volatile* lock) {
    for (;;) {
        if (InterlockedIncrement(lock) == 1) {
            return TRUE;
        }
        InterlockedDecrement(lock);
        if (KeGetCurrentIrql() > APC_LEVEL) {
            return FALSE;
        }
        ULONG spins = 0;
        while (ReadNoFence(lock) != 0 && spins < kBusyWaitSpins) {
            YieldProcessor();
            ++spins;
        }
        if (spins < kBusyWaitSpins) {
            continue;  // released while watched: try again at once
        }
        NdisMSleep(kBusyWaitMicroseconds);
    }
}

VOID BusyWaitLockRelease(BusyWaitLock volatile* lock) {
    InterlockedDecrement(lock);
}

ULONG DirectoryBucketIndex(const void* deviceObject) {
    // The eight bytes folded onto each other by halves: every request's look-up computes it.
    ULONG64 key = reinterpret_cast<ULONG_PTR>(deviceObject);
    key ^= key >> 32;
    key ^= key >> 16;
    key ^= key >> 8;
    return ULONG(key & 0xFF);
}

BOOLEAN DirectoryAdd(Adapter* adapter) {
    DirectoryBucket* bucket = BucketOf(adapter->ControlDeviceState.DeviceObject);
    if (!BusyWaitLockAcquire(&bucket->Lock)) {
        return FALSE;
    }
    auto* node = static_cast<DirectoryNode*>(AllocateTagged(sizeof(DirectoryNode), FALSE));
    if (node == NULL) {
        BusyWaitLockRelease(&bucket->Lock);
        return FALSE;
    }
    node->Entry = adapter;
    node->Next = bucket->First;
    bucket->First = node;
    BusyWaitLockRelease(&bucket->Lock);
    return TRUE;
}

Adapter* DirectoryFind(PDEVICE_OBJECT deviceObject) {
    DirectoryBucket* bucket = BucketOf(deviceObject);
    if (!BusyWaitLockAcquire(&bucket->Lock)) {
        return NULL;
    }
    DirectoryNode* previous = NULL;
    DirectoryNode* node = bucket->First;
    while (node != NULL && node->Entry->ControlDeviceState.DeviceObject != deviceObject) {
        previous = node;
        node = node->Next;
    }
    Adapter* found = NULL;
    if (node != NULL) {
        // The adapter found last is found first next time.
        if (previous != NULL) {
            previous->Next = node->Next;
            node->Next = bucket->First;
            bucket->First = node;
        }
        // Taken under the bucket lock, so that a halt's removal cannot free the record between
        // the look-up and the caller's use of it.
        if (AcquireAdapterReference(node->Entry)) {
            found = node->Entry;
        }
    }
    BusyWaitLockRelease(&bucket->Lock);
    return found;
}

BOOLEAN DirectoryRemove(Adapter* adapter) {
    DirectoryBucket* bucket = BucketOf(adapter->ControlDeviceState.DeviceObject);
    if (!BusyWaitLockAcquire(&bucket->Lock)) {
        return FALSE;
    }
    DirectoryNode** link = &bucket->First;
    while (*link != NULL && (*link)->Entry != adapter) {
        link = &(*link)->Next;
    }
    DirectoryNode* node = *link;
    if (node == NULL) {
        BusyWaitLockRelease(&bucket->Lock);
        return FALSE;
    }
    *link = node->Next;
    FreeTagged(adapter, sizeof(Adapter));
    FreeTagged(node, sizeof(DirectoryNode));
    BusyWaitLockRelease(&bucket->Lock);
    return TRUE;
}
