// Every request on a control device: finding its adapter, turning requests away while the
// adapter goes, and the exclusive open and the close.
#include <ndis.h>

#include "device/control_device.h"
#include "device/error_sites.h"
#include "driver/adapter.h"
#include "driver/directory.h"
#include "driver/miniport.h"
#include "driver/tagged_memory.h"
#include "frames/frame_path.h"
#include "proto/address_services.h"

namespace {

NTSTATUS CompleteWith(PIRP Irp, NTSTATUS status) {
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS OpenDevice(Adapter* adapter, PIRP Irp) {
    ControlDeviceState* device = &adapter->ControlDeviceState;
    if (!BusyWaitLockAcquire(&device->OpenCloseLock)) {
        RecordError(kSiteOpenLockBusy);
        return CompleteWith(Irp, STATUS_UNSUCCESSFUL);
    }
    NTSTATUS status;
    // One handle at a time holds the device.
    if (ReadUCharNoFence(&device->DeviceReady) == 0 || ReadULongNoFence(&device->DeviceOpen) != 0) {
        RecordError(kSiteOpenRefused);
        status = STATUS_UNSUCCESSFUL;
    } else {
        // Settings never outlive the handle that made them.
        ResetAddressSettings(adapter);
        WriteULongNoFence(&device->DeviceOpen, 1);
        WriteULongNoFence(&device->OpenCount, ReadULongNoFence(&device->OpenCount) + 1);
        status = STATUS_SUCCESS;
    }
    BusyWaitLockRelease(&device->OpenCloseLock);
    return CompleteWith(Irp, status);
}

NTSTATUS CloseDevice(Adapter* adapter, PIRP Irp) {
    ControlDeviceState* device = &adapter->ControlDeviceState;
    if (!BusyWaitLockAcquire(&device->OpenCloseLock)) {
        RecordError(kSiteCloseLockBusy);
        return CompleteWith(Irp, STATUS_UNSUCCESSFUL);
    }
    WriteULongNoFence(&device->DeviceOpen, 0);
    ResetAddressSettings(adapter);
    // After the flag and the settings, before the flush: a send that found the device open
    // before this point either queues ahead of the flush or sees the count changed.
    InterlockedIncrement(&device->CloseCount);
    FlushQueues(adapter);
    SetMediaState(adapter, 0);
    BusyWaitLockRelease(&device->OpenCloseLock);
    return CompleteWith(Irp, STATUS_SUCCESS);
}

// The last handle of a file is gone, but the close comes only once every request on the file
// has completed: a read left waiting (media down, no frames) would hold the device open for good.
NTSTATUS CleanupDevice(Adapter* adapter, PIRP Irp) {
    CleanUpReadsOfFile(adapter, IoGetCurrentIrpStackLocation(Irp)->FileObject);
    return CompleteWith(Irp, STATUS_SUCCESS);
}

}  // namespace

NTSTATUS NTAPI DispatchDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    // The reference keeps the adapter, its queues and its device alive until this returns.
    Adapter* adapter = DirectoryFind(DeviceObject);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;

    if (adapter == NULL || ReadUCharNoFence(&adapter->ControlDeviceState.Halting) != 0) {
        if (adapter != NULL) {
            ReleaseAdapterReference(adapter);
        }
        // A handle can always be cleaned up and closed, even on a device that is going away.
        return CompleteWith(Irp, major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP
                                     ? STATUS_SUCCESS
                                     : STATUS_NO_SUCH_DEVICE);
    }

    NTSTATUS status;
    switch (major) {
        case IRP_MJ_CREATE:
            status = OpenDevice(adapter, Irp);
            break;
        case IRP_MJ_CLEANUP:
            status = CleanupDevice(adapter, Irp);
            break;
        case IRP_MJ_CLOSE:
            status = CloseDevice(adapter, Irp);
            break;
        case IRP_MJ_READ:
            status = QueueRead(adapter, Irp);
            break;
        case IRP_MJ_WRITE:
            status = IndicateWrittenFrame(adapter, Irp);
            break;
        case IRP_MJ_DEVICE_CONTROL:
            status = HandleControlCode(adapter, Irp);
            break;
        default:
            status = CompleteWith(Irp, STATUS_UNSUCCESSFUL);
            break;
    }
    // The request may be completed and gone by now; only the adapter is touched.
    ReleaseAdapterReference(adapter);
    return status;
}
