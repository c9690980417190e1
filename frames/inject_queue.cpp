// Frames the driver builds itself (ARP, DHCP and neighbour answers) are never indicated from the
// send path: they wait on InjectQueue for InjectDpc, which indicates them at DISPATCH_LEVEL.
#include "driver/adapter.h"
#include "driver/tagged_memory.h"
#include "frames/frame_path.h"

VOID InjectFrame(Adapter* adapter, const UCHAR* frame, ULONG length) {
    FrameBuffer* buffer = NULL;
    if (NdisAllocateMemoryWithTag(reinterpret_cast<PVOID*>(&buffer),
                                  length + kFrameBufferHeaderBytes,
                                  kTagInjected) != NDIS_STATUS_SUCCESS ||
        buffer == NULL) {
        return;
    }
    buffer->LengthWord = length;
    memcpy(buffer->FrameBytes, frame, length);

    ControlDeviceState* device = &adapter->ControlDeviceState;
    device->InjectLockIrql = KeAcquireSpinLockRaiseToDpc(&device->InjectLock);
    BOOLEAN queued = RingQueueEnqueue(device->InjectQueue, buffer) == buffer;
    KeReleaseSpinLock(&device->InjectLock, device->InjectLockIrql);

    if (queued) {
        // Already queued: the pending run finds this frame too.
        KeInsertQueueDpc(&device->InjectDpc, adapter, NULL);
    } else {
        FreeFrameBuffer(buffer);
    }
}

VOID NTAPI InjectDpcRoutine(PKDPC, PVOID, PVOID SystemArgument1, PVOID) {
    auto* adapter = static_cast<Adapter*>(SystemArgument1);
    ControlDeviceState* device = &adapter->ControlDeviceState;
    for (;;) {
        // A halting adapter indicates nothing more: its flush frees what is left, and after a
        // crash nothing may be freed at all.
        if (ReadUCharNoFence(&device->Halting)) {
            return;
        }
        device->InjectLockIrql = KeAcquireSpinLockRaiseToDpc(&device->InjectLock);
        auto* buffer = static_cast<FrameBuffer*>(RingQueueDequeue(device->InjectQueue));
        KeReleaseSpinLock(&device->InjectLock, device->InjectLockIrql);
        if (buffer == NULL) {
            return;
        }
        // A powered-down adapter indicates nothing, and the answers waiting are lost, as frames
        // in a card's receive ring are: kept, they would stay queued until some later answer's
        // run, and come late to a question the system asks again after its sleep anyway.
        if (ReadUCharNoFence(&adapter->Active)) {
            IndicateReceivedFrame(adapter, buffer->FrameBytes, FrameLength(buffer));
        }
        FreeFrameBuffer(buffer);
    }
}
