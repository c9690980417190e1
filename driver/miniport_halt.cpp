// Ending one adapter: the halt handler, and the shutdown handler that is the halt on an orderly
// shutdown and only stops the adapter on the crash path.
#include <ndis.h>

#include "device/control_device.h"
#include "device/error_sites.h"
#include "driver/adapter.h"
#include "driver/directory.h"
#include "driver/miniport.h"
#include "driver/tagged_memory.h"
#include "frames/frame_path.h"

namespace {

constexpr ULONG kHaltSettleMicroseconds = 500000;

// From here on nothing new is queued or delivered, and the control device refuses every request
// but cleanup and close. Plain stores only: the crash path does no more than this.
VOID MarkAdapterInactive(Adapter* adapter) {
    WriteUCharNoFence(&adapter->Active, 0);
    WriteUCharNoFence(&adapter->ControlDeviceState.DeviceReady, 0);
    WriteULongNoFence(&adapter->ControlDeviceState.DeviceOpen, 0);
    WriteUCharNoFence(&adapter->ControlDeviceState.Halting, 1);
}

}  // namespace

VOID NTAPI MiniportHalt(NDIS_HANDLE MiniportAdapterContext) {
    Adapter* adapter = static_cast<Adapter*>(MiniportAdapterContext);

    MarkAdapterInactive(adapter);
    RecordError(kSiteAdapterHalt);

    NdisMSleep(kHaltSettleMicroseconds);
    // The sleep alone proves nothing: sends, requests on the device and the like each hold a
    // reference, and no new one is granted once the rundown has begun.
    WaitForAdapterRundown(adapter);
    FlushQueues(adapter);
    NdisMSleep(kHaltSettleMicroseconds);
    // The injection DPC may still be running on another processor; its queue goes away next.
    KeFlushQueuedDpcs();

    DestroyControlDevice(adapter);
    if (adapter->Name.Buffer != NULL) {
        RtlFreeAnsiString(&adapter->Name);
    }
    if (adapter->ShutdownHandlerRegistered) {
        NdisMDeregisterAdapterShutdownHandler(adapter->MiniportHandle);
    }
    // Frees the record: nothing may touch it after this.
    DirectoryRemove(adapter);
}

VOID NTAPI MiniportShutdown(PVOID ShutdownContext) {
    Adapter* adapter = static_cast<Adapter*>(ShutdownContext);
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        MiniportHalt(adapter);
        return;
    }
    // The system is stopping after a crash: the adapter only goes quiet, and everything it holds
    // goes down with the machine.
    MarkAdapterInactive(adapter);
}
