// Read requests of the control device: served at once from a waiting frame, or left waiting on
// ReadQueue with a cancel routine until a frame, a cancellation or a flush completes them.
//
// Every path that takes a read off ReadQueue first takes back its cancel routine, within the
// same hold of QueueLock. A read whose routine is already gone is being cancelled by the I/O
// manager: it stays on the queue until CancelRead removes and completes it, so that each read
// is completed exactly once, by the path that removed it.
#include "device/error_sites.h"
#include "driver/adapter.h"
#include "driver/tagged_memory.h"
#include "frames/frame_path.h"

namespace {

// While a read waits, its adapter rides in the request, so that the cancel routine needs no
// directory look-up (which may give up at DISPATCH_LEVEL while the bucket is busy).
constexpr int kAdapterContextSlot = 0;

// A flush at PASSIVE_LEVEL waits in these steps for cancellations already under way.
constexpr ULONG kCancelWaitMicroseconds = 100;

// A file's FsContext is this driver's own: it points here once the file's cleanup has come.
// Written and read under QueueLock, so a read either queues before the cleanup looks at the
// queue or sees the mark.
UCHAR CleanedUpFileMark;

BOOLEAN FileCleanedUp(PFILE_OBJECT file) {
    return file != NULL && file->FsContext == &CleanedUpFileMark;
}

NTSTATUS FailRead(PIRP Irp, ULONG site, NTSTATUS status) {
    RecordError(site);
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

VOID CompleteCancelled(PIRP Irp) {
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
}

// Dequeues one entry under the given lock; the holder keeps the saved level in the record.
PVOID DequeueLocked(RingQueue* queue, PKSPIN_LOCK lock, KIRQL* savedIrql) {
    *savedIrql = KeAcquireSpinLockRaiseToDpc(lock);
    PVOID entry = RingQueueDequeue(queue);
    KeReleaseSpinLock(lock, *savedIrql);
    return entry;
}

}  // namespace

PIRP TakeOldestUncancelledRead(Adapter* adapter) {
    RingQueue* reads = adapter->ControlDeviceState.ReadQueue;
    for (ULONG i = 0; i < reads->Count; ++i) {
        PIRP candidate = static_cast<PIRP>(RingQueueEntryAt(reads, i));
        if (IoSetCancelRoutine(candidate, NULL) != NULL) {
            RingQueueRemoveMatching(reads, candidate);
            return candidate;
        }
    }
    return NULL;
}

NTSTATUS QueueRead(Adapter* adapter, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Irp->IoStatus.Information = stack->Parameters.Read.Length;

    if (Irp->MdlAddress == NULL) {
        return FailRead(Irp, kSiteReadNoBuffer, STATUS_INVALID_PARAMETER);
    }
    Irp->AssociatedIrp.SystemBuffer =
        MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
    if (Irp->AssociatedIrp.SystemBuffer == NULL) {
        return FailRead(Irp, kSiteReadUnmappable, STATUS_INSUFFICIENT_RESOURCES);
    }
    if (!ReadUCharNoFence(&adapter->Active)) {
        return FailRead(Irp, kSiteReadInactive, STATUS_UNSUCCESSFUL);
    }

    ControlDeviceState* device = &adapter->ControlDeviceState;
    FrameBuffer* frame = NULL;
    BOOLEAN queued = FALSE;
    BOOLEAN cancelledAlready = FALSE;
    BOOLEAN framesWaiting = FALSE;
    device->QueueLockIrql = KeAcquireSpinLockRaiseToDpc(&device->QueueLock);
    // A read in flight when the last handle went can arrive after the file's cleanup. Queued, it
    // would wait with nothing left to end it, and the close would never come.
    BOOLEAN fileClosed = FileCleanedUp(stack->FileObject);
    if (!fileClosed && ReadUCharNoFence(&adapter->Active) &&
        ReadUCharNoFence(&device->DeviceReady)) {
        if (device->FrameQueue->Count != 0 && device->ReadQueue->Count == 0) {
            frame = static_cast<FrameBuffer*>(RingQueueDequeue(device->FrameQueue));
        } else if (RingQueueEnqueue(device->ReadQueue, Irp) == Irp) {
            queued = TRUE;
            Irp->Tail.Overlay.DriverContext[kAdapterContextSlot] = adapter;
            IoMarkIrpPending(Irp);
            IoSetCancelRoutine(Irp, CancelRead);
            // A cancellation requested before the routine was in place would otherwise leave
            // the read waiting until the next frame or flush.
            if (ReadUCharNoFence(&Irp->Cancel) && IoSetCancelRoutine(Irp, NULL) != NULL) {
                RingQueueRemoveMatching(device->ReadQueue, Irp);
                cancelledAlready = TRUE;
            }
            // Reads ahead of this one may all be under cancellation while frames wait.
            framesWaiting = !cancelledAlready && device->FrameQueue->Count != 0;
        }
    }
    KeReleaseSpinLock(&device->QueueLock, device->QueueLockIrql);

    if (fileClosed) {
        // The system's answer to a request on a file whose cleanup is done (its file systems
        // give it for such a file object): the file is closed, rather than a waiting request
        // called off, as the reads the cleanup found are. No error site: nothing failed.
        Irp->IoStatus.Status = STATUS_FILE_CLOSED;
        Irp->IoStatus.Information = 0;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_FILE_CLOSED;
    }
    if (frame != NULL) {
        return CompleteReadWithFrame(Irp, frame, IO_NO_INCREMENT);
    }
    if (queued) {
        if (cancelledAlready) {
            CompleteCancelled(Irp);
        } else if (framesWaiting) {
            PairFramesWithReads(adapter, IO_NETWORK_INCREMENT);
        }
        return STATUS_PENDING;
    }
    return FailRead(Irp, kSiteReadNotQueued, STATUS_UNSUCCESSFUL);
}

VOID NTAPI CancelRead(PDEVICE_OBJECT, PIRP Irp) {
    KIRQL cancelIrql = Irp->CancelIrql;
    auto* adapter = static_cast<Adapter*>(Irp->Tail.Overlay.DriverContext[kAdapterContextSlot]);

    BOOLEAN removed = FALSE;
    BOOLEAN pair = FALSE;
    BOOLEAN referenced = FALSE;
    if (adapter != NULL) {
        // The record lives while this read is on its queue (a flush waits for it); the
        // reference is only needed for the pairing pass after the removal.
        referenced = AcquireAdapterReference(adapter);
        ControlDeviceState* device = &adapter->ControlDeviceState;
        device->QueueLockIrql = KeAcquireSpinLockRaiseToDpc(&device->QueueLock);
        removed = RingQueueRemoveMatching(device->ReadQueue, Irp) == Irp;
        pair = referenced && device->FrameQueue->Count != 0 && device->ReadQueue->Count != 0;
        KeReleaseSpinLock(&device->QueueLock, device->QueueLockIrql);
    }
    // A read that names no adapter was never queued: nobody else can complete it.
    BOOLEAN complete = removed || adapter == NULL;
    if (complete) {
        IoSetCancelRoutine(Irp, NULL);
        Irp->IoStatus.Status = STATUS_CANCELLED;
        Irp->IoStatus.Information = 0;
    }
    IoReleaseCancelSpinLock(cancelIrql);
    if (complete) {
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
    }
    if (pair) {
        PairFramesWithReads(adapter, IO_NETWORK_INCREMENT);
    }
    if (referenced) {
        ReleaseAdapterReference(adapter);
    }
}

VOID FlushQueues(Adapter* adapter) {
    ControlDeviceState* device = &adapter->ControlDeviceState;
    for (;;) {
        device->QueueLockIrql = KeAcquireSpinLockRaiseToDpc(&device->QueueLock);
        PIRP read = TakeOldestUncancelledRead(adapter);
        ULONG left = device->ReadQueue->Count;
        KeReleaseSpinLock(&device->QueueLock, device->QueueLockIrql);
        if (read != NULL) {
            CompleteCancelled(read);
        } else if (left != 0) {
            // Only reads whose cancel routine is running are left; it removes them.
            NdisMSleep(kCancelWaitMicroseconds);
        } else {
            break;
        }
    }

    while (auto* frame = static_cast<FrameBuffer*>(
               DequeueLocked(device->FrameQueue, &device->QueueLock, &device->QueueLockIrql))) {
        FreeTagged(frame, FrameBufferBytes(frame));
    }
    while (auto* frame = static_cast<FrameBuffer*>(
               DequeueLocked(device->InjectQueue, &device->InjectLock, &device->InjectLockIrql))) {
        FreeTagged(frame, FrameBufferBytes(frame));
    }
}

VOID CleanUpReadsOfFile(Adapter* adapter, PFILE_OBJECT file) {
    ControlDeviceState* device = &adapter->ControlDeviceState;
    for (;;) {
        PIRP read = NULL;
        device->QueueLockIrql = KeAcquireSpinLockRaiseToDpc(&device->QueueLock);
        // Before the first look at the queue: a read queued after this hold finds the mark.
        if (file != NULL) {
            file->FsContext = &CleanedUpFileMark;
        }
        RingQueue* reads = device->ReadQueue;
        for (ULONG i = 0; i < reads->Count; ++i) {
            PIRP candidate = static_cast<PIRP>(RingQueueEntryAt(reads, i));
            if (IoGetCurrentIrpStackLocation(candidate)->FileObject == file &&
                IoSetCancelRoutine(candidate, NULL) != NULL) {
                RingQueueRemoveMatching(reads, candidate);
                read = candidate;
                break;
            }
        }
        KeReleaseSpinLock(&device->QueueLock, device->QueueLockIrql);
        if (read == NULL) {
            return;
        }
        CompleteCancelled(read);
    }
}
