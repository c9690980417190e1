// The send handler: every frame the system transmits is copied into a frame buffer, filtered,
// queued for the process and handed to waiting reads.
#include "device/error_sites.h"
#include "driver/adapter.h"
#include "driver/tagged_memory.h"
#include "frames/frame_path.h"

namespace {

enum class CopyResult { Copied, Overrun, Short };

// Copies the packet's chain buffer by buffer; a buffer that cannot be mapped or read raises.
CopyResult CopyPacketChain(PNDIS_BUFFER buffer, FrameBuffer* frame, ULONG length) {
    ULONG offset = 0;
    while (buffer != NULL && offset < length) {
        PVOID address = NULL;
        UINT bufferLength = 0;
        NdisQueryBuffer(buffer, &address, &bufferLength);
        if (ULONG64(offset) + bufferLength > length) {
            return CopyResult::Overrun;
        }
        // An empty buffer may have no address at all: there is nothing to copy from it.
        if (bufferLength != 0) {
            RtlCopyMemory(frame->FrameBytes + offset, address, bufferLength);
            offset += bufferLength;
        }
        NdisGetNextBuffer(buffer, &buffer);
    }
    return offset == length ? CopyResult::Copied : CopyResult::Short;
}

NDIS_STATUS CaptureReferenced(Adapter* adapter, PNDIS_BUFFER firstBuffer, ULONG length) {
    ControlDeviceState* device = &adapter->ControlDeviceState;
    // Read before the open flag: a close counts itself only after clearing the flag and the
    // settings, so a count seen here comes with the device state that followed it.
    LONG closes = ReadAcquire(&device->CloseCount);
    if (ReadULongNoFence(&device->DeviceOpen) == 0 ||
        ReadUCharNoFence(&adapter->MediaConnected) == 0) {
        return NDIS_STATUS_SUCCESS;
    }

    FrameBuffer* frame = NULL;
    if (NdisAllocateMemoryWithTag(reinterpret_cast<PVOID*>(&frame),
                                  length + kFrameBufferHeaderBytes,
                                  kTagCaptured) != NDIS_STATUS_SUCCESS ||
        frame == NULL) {
        return NDIS_STATUS_RESOURCES;
    }
    frame->LengthWord = length;

    BOOLEAN queued = FALSE;
    SEH_TRY {
        CopyResult copied = CopyPacketChain(firstBuffer, frame, length);
        if (copied != CopyResult::Copied) {
            RecordError(copied == CopyResult::Overrun ? kSiteSendBufferOverrun
                                                      : kSiteSendChainShort);
            FreeFrameBuffer(frame);
            return NDIS_STATUS_SUCCESS;
        }
        if (!FilterOutboundFrame(adapter, frame)) {
            FreeFrameBuffer(frame);
            return NDIS_STATUS_SUCCESS;
        }

        BOOLEAN sameHandle = TRUE;
        PIRP read = NULL;
        BOOLEAN pair = FALSE;
        device->QueueLockIrql = KeAcquireSpinLockRaiseToDpc(&device->QueueLock);
        if (ReadUCharNoFence(&adapter->Active) && ReadUCharNoFence(&device->DeviceReady)) {
            // A close since the test above has flushed the queue, or is about to: a frame of the
            // closed handle goes the way of those sent while the device is closed.
            sameHandle = ReadNoFence(&device->CloseCount) == closes;
            if (sameHandle) {
                // With no frame ahead of it, the frame goes straight to the oldest waiting read
                // in this one hold of the lock; otherwise it queues behind the others.
                if (device->FrameQueue->Count == 0) {
                    read = TakeOldestUncancelledRead(adapter);
                }
                if (read != NULL) {
                    RingQueuePassThrough(device->FrameQueue);
                    queued = TRUE;
                } else {
                    queued = RingQueueEnqueue(device->FrameQueue, frame) == frame;
                    pair = queued && device->ReadQueue->Count != 0;
                }
            }
        }
        KeReleaseSpinLock(&device->QueueLock, device->QueueLockIrql);
        if (!sameHandle) {
            FreeFrameBuffer(frame);
            return NDIS_STATUS_SUCCESS;
        }
        if (!queued) {
            CountOne(&adapter->TxErrors);
            FreeFrameBuffer(frame);
            return NDIS_STATUS_SUCCESS;
        }
        CountOne(&adapter->TxOk);

        if (read != NULL) {
            CompleteReadWithFrame(read, frame, IO_NETWORK_INCREMENT);
        } else if (pair) {
            PairFramesWithReads(adapter, IO_NETWORK_INCREMENT);
        }
    }
    SEH_EXCEPT {
        // A queued frame belongs to the queue now.
        if (!queued) {
            FreeFrameBuffer(frame);
        }
    }
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS NTAPI CaptureOutboundFrame(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet,
                                       UINT) {
    UINT physicalCount = 0;
    UINT bufferCount = 0;
    PNDIS_BUFFER firstBuffer = NULL;
    UINT length = 0;
    NdisQueryPacket(Packet, &physicalCount, &bufferCount, &firstBuffer, &length);
    if (length < kMinimumFrameLength || length > kMaximumFrameLength) {
        return NDIS_STATUS_FAILURE;
    }

    auto* adapter = static_cast<Adapter*>(MiniportAdapterContext);
    // A halting adapter takes no more frames: they are discarded like those of a closed device.
    if (!AcquireAdapterReference(adapter)) {
        return NDIS_STATUS_SUCCESS;
    }
    NDIS_STATUS status = CaptureReferenced(adapter, firstBuffer, length);
    ReleaseAdapterReference(adapter);
    return status;
}

VOID PairFramesWithReads(Adapter* adapter, CCHAR priorityBoost) {
    ControlDeviceState* device = &adapter->ControlDeviceState;
    for (;;) {
        PIRP read = NULL;
        FrameBuffer* frame = NULL;
        device->QueueLockIrql = KeAcquireSpinLockRaiseToDpc(&device->QueueLock);
        if (ReadUCharNoFence(&adapter->Active) && ReadUCharNoFence(&device->DeviceReady) &&
            device->FrameQueue->Count != 0 && device->ReadQueue->Count != 0) {
            read = TakeOldestUncancelledRead(adapter);
            if (read != NULL) {
                frame = static_cast<FrameBuffer*>(RingQueueDequeue(device->FrameQueue));
            }
        }
        KeReleaseSpinLock(&device->QueueLock, device->QueueLockIrql);
        if (read == NULL) {
            return;
        }
        CompleteReadWithFrame(read, frame, priorityBoost);
    }
}

NTSTATUS CompleteReadWithFrame(PIRP Irp, FrameBuffer* frame, CCHAR priorityBoost) {
    IoSetCancelRoutine(Irp, NULL);

    LONG delivered = LONG(FrameLength(frame));
    const UCHAR* source = frame->FrameBytes;
    if (frame->LengthWord & StripHeaderFlag) {
        delivered -= LONG(kEthernetHeaderLength);
        source += kEthernetHeaderLength;
    }
    LONG capacity = LONG(Irp->IoStatus.Information);

    NTSTATUS result;
    if (delivered < 0 || delivered > capacity) {
        // The frame is discarded, never truncated and never put back. The result is the status
        // placed in the request, so that a read served at once reports what a waiting one does.
        Irp->IoStatus.Information = 0;
        Irp->IoStatus.Status = STATUS_BUFFER_OVERFLOW;
        RecordError(kSiteReadBufferTooSmall);
        result = STATUS_BUFFER_OVERFLOW;
    } else {
        Irp->IoStatus.Information = ULONG_PTR(delivered);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        result = STATUS_SUCCESS;
        SEH_TRY {
            RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, source, SIZE_T(delivered));
        }
        SEH_EXCEPT {
            RecordError(kSiteReadCopyFault);
            Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
            Irp->IoStatus.Information = 0;
            result = STATUS_UNSUCCESSFUL;
        }
    }

    SEH_TRY {
        FreeFrameBuffer(frame);
    }
    SEH_EXCEPT {}

    IofCompleteRequest(Irp, result == STATUS_SUCCESS ? priorityBoost : IO_NO_INCREMENT);
    return result;
}
