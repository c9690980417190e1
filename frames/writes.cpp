// Write requests of the control device: each carries one frame (or, in routed mode, one bare IP
// packet behind a header template) that is indicated to the system as received, in place.
#include "device/error_sites.h"
#include "driver/adapter.h"
#include "driver/tagged_memory.h"
#include "frames/frame_path.h"
#include "proto/address_services.h"

namespace {

constexpr ULONG kMinimumRoutedPacket = 20;
constexpr UCHAR kIpVersion6 = 6;

VOID IndicateWhole(Adapter* adapter, const UCHAR* header, const UCHAR* data, ULONG dataLength) {
    // The whole frame travels as the lookahead, so no protocol ever asks for transfer-data.
    NdisMEthIndicateReceive(
        adapter->MiniportHandle, adapter, reinterpret_cast<PCHAR>(const_cast<UCHAR*>(header)),
        kEthernetHeaderLength, const_cast<UCHAR*>(data), dataLength, dataLength);
    NdisMEthIndicateReceiveComplete(adapter->MiniportHandle);
}

NTSTATUS IndicateMapped(Adapter* adapter, PIRP Irp, const UCHAR* buffer, ULONG length) {
    // The mode and its header templates as one rewrite left them, never a mix; with no mode on
    // there is nothing to copy.
    AddressSettings settings = {};
    if (!AddressModesOff(adapter)) {
        ReadAddressSettings(adapter, &settings, FALSE);
    }
    if (!settings.RoutedMode) {
        if (length < kEthernetHeaderLength) {
            RecordError(kSiteWriteTooShort);
            return STATUS_BUFFER_TOO_SMALL;
        }
        NTSTATUS status = STATUS_SUCCESS;
        SEH_TRY {
            Irp->IoStatus.Information = length;
            IndicateWhole(adapter, buffer, buffer + kEthernetHeaderLength,
                          length - kEthernetHeaderLength);
        }
        SEH_EXCEPT {
            RecordError(kSiteWriteEthernetFault);
            Irp->IoStatus.Information = 0;
            status = STATUS_UNSUCCESSFUL;
        }
        return status;
    }

    if (length < kMinimumRoutedPacket) {
        RecordError(kSiteWriteTooShort);
        return STATUS_BUFFER_TOO_SMALL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        // Anything but version 6 is framed as IPv4.
        const UCHAR* header = (buffer[0] >> 4) == kIpVersion6 ? settings.RoutedInboundHeaderV6
                                                              : settings.RoutedInboundHeaderV4;
        Irp->IoStatus.Information = length;
        IndicateWhole(adapter, header, buffer, length);
    }
    SEH_EXCEPT {
        RecordError(kSiteWriteRoutedFault);
        Irp->IoStatus.Information = 0;
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

NTSTATUS Fail(ULONG site, NTSTATUS status) {
    RecordError(site);
    return status;
}

}  // namespace

NTSTATUS IndicateWrittenFrame(Adapter* adapter, PIRP Irp) {
    NTSTATUS status;
    if (Irp->MdlAddress == NULL) {
        status = Fail(kSiteWriteNoBuffer, STATUS_INVALID_PARAMETER);
    } else {
        Irp->AssociatedIrp.SystemBuffer =
            MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
        if (Irp->AssociatedIrp.SystemBuffer == NULL) {
            status = Fail(kSiteWriteUnmappable, STATUS_INSUFFICIENT_RESOURCES);
        } else if (!ReadUCharNoFence(&adapter->Active)) {
            status = Fail(kSiteWriteInactive, STATUS_UNSUCCESSFUL);
        } else {
            ULONG length = IoGetCurrentIrpStackLocation(Irp)->Parameters.Write.Length;
            status = IndicateMapped(
                adapter, Irp, static_cast<const UCHAR*>(Irp->AssociatedIrp.SystemBuffer), length);
        }
    }

    Irp->IoStatus.Status = status;
    CountOne(status == STATUS_SUCCESS ? &adapter->RxOk : &adapter->RxErrors);
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

VOID IndicateReceivedFrame(Adapter* adapter, const UCHAR* frame, ULONG length) {
    SEH_TRY {
        IndicateWhole(adapter, frame, frame + kEthernetHeaderLength,
                      length - kEthernetHeaderLength);
    }
    SEH_EXCEPT {
        RecordError(kSiteInjectIndicationFault);
    }
}
