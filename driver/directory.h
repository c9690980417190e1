// The adapter directory: 256 buckets mapping a control device's object to its adapter. It owns
// the adapter record from initialization's DirectoryAdd until halt's DirectoryRemove.
#pragma once

#include <ndis.h>

struct Adapter;

// A 32-bit word used as a lock by interlocked increment and decrement; 0 when free.
using BusyWaitLock = LONG;
static_assert(sizeof(BusyWaitLock) == 4);

struct DirectoryNode {
    DirectoryNode* Next;
    Adapter* Entry;
};

struct DirectoryBucket {
    DirectoryNode* First;
    BusyWaitLock Lock;
};

constexpr ULONG kDirectoryBuckets = 256;

extern DirectoryBucket* AdapterDirectory;

// Below DISPATCH_LEVEL a waiter sleeps 10 ms between attempts; at DISPATCH_LEVEL it gives up at
// once.
BOOLEAN BusyWaitLockAcquire(BusyWaitLock volatile* lock);
VOID BusyWaitLockRelease(BusyWaitLock volatile* lock);

// The XOR of the eight bytes of the pointer.
ULONG DirectoryBucketIndex(const void* deviceObject);

BOOLEAN DirectoryAdd(Adapter* adapter);
// Finds the adapter of a control device and takes a reference on it while the bucket is still
// locked, so that a halt cannot free it under the caller; release it with
// ReleaseAdapterReference. NULL when there is none, when its rundown has begun, or at
// DISPATCH_LEVEL when the bucket is busy.
Adapter* DirectoryFind(PDEVICE_OBJECT deviceObject);
// Unlinks the adapter and frees its node and the record itself.
BOOLEAN DirectoryRemove(Adapter* adapter);
