// The driver's entry and exit: registration of the NDIS 5.0 miniport, the directory's table,
// the unload routine, and the driver-wide last-error record.
#include <ndis.h>

#include "driver/directory.h"
#include "driver/miniport.h"
#include "driver/tagged_memory.h"
#include "frames/frame_path.h"

NDIS_HANDLE WrapperHandle = NULL;
LastErrorRecordFields LastErrorRecord = {NULL, 0};

namespace {
const char kDriverFileText[] = "qevdrvr.cpp";

constexpr ULONG kDirectoryBytes = kDirectoryBuckets * sizeof(DirectoryBucket);

// Both handler slots are served by the same behaviour; two entry points keep each slot's
// signature exact.
NDIS_STATUS SucceedWithoutAction() {
    return NDIS_STATUS_SUCCESS;
}

VOID FillCharacteristics(NDIS_MINIPORT_CHARACTERISTICS* characteristics) {
    // The NDIS 5.0 table nests the 4.0 one, which nests the 3.0 one holding these slots.
    NDIS30_MINIPORT_CHARACTERISTICS* slots = &characteristics->Ndis40Chars.Ndis30Chars;
    slots->MajorNdisVersion = 5;
    slots->MinorNdisVersion = 0;
    slots->HaltHandler = MiniportHalt;
    slots->InitializeHandler = MiniportInitialize;
    slots->QueryInformationHandler = MiniportQueryInformation;
    slots->ResetHandler = MiniportReset;
    slots->SendHandler = CaptureOutboundFrame;
    slots->SetInformationHandler = MiniportSetInformation;
    slots->TransferDataHandler = MiniportTransferData;
}

VOID FreeDirectory() {
    FreeTagged(AdapterDirectory, kDirectoryBytes);
    AdapterDirectory = NULL;
}
}  // namespace

VOID RecordError(ULONG site) {
    const char* text = kDriverFileText;
    InterlockedExchangePointer(LastErrorFileTextSlot(), const_cast<char*>(text));
    WriteULongNoFence(&LastErrorRecord.SiteNumber, site);
}

NDIS_STATUS NTAPI MiniportReset(PBOOLEAN, NDIS_HANDLE) {
    return SucceedWithoutAction();
}

NDIS_STATUS NTAPI MiniportTransferData(PNDIS_PACKET, PUINT, NDIS_HANDLE, NDIS_HANDLE, UINT, UINT) {
    return SucceedWithoutAction();
}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    NdisInitializeWrapper(&WrapperHandle, DriverObject, RegistryPath, NULL);

    AdapterDirectory = static_cast<DirectoryBucket*>(AllocateTagged(kDirectoryBytes, TRUE));
    if (AdapterDirectory == NULL) {
        NdisTerminateWrapper(WrapperHandle, NULL);
        return STATUS_UNSUCCESSFUL;
    }
    for (ULONG i = 0; i < kDirectoryBuckets; ++i) {
        AdapterDirectory[i].Lock = 0;
    }

    auto* characteristics = static_cast<NDIS_MINIPORT_CHARACTERISTICS*>(
        AllocateTagged(sizeof(NDIS_MINIPORT_CHARACTERISTICS), TRUE));
    if (characteristics == NULL) {
        NdisTerminateWrapper(WrapperHandle, NULL);
        FreeDirectory();
        return STATUS_UNSUCCESSFUL;
    }
    FillCharacteristics(characteristics);

    NDIS_STATUS status = NdisMRegisterMiniport(WrapperHandle, characteristics,
                                               sizeof(NDIS_MINIPORT_CHARACTERISTICS));
    if (status != NDIS_STATUS_SUCCESS) {
        NdisTerminateWrapper(WrapperHandle, NULL);
    }
    // NDIS keeps its own copy of the table.
    FreeTagged(characteristics, sizeof(NDIS_MINIPORT_CHARACTERISTICS));

    if (status != NDIS_STATUS_SUCCESS) {
        FreeDirectory();
        return status;
    }
    NdisMRegisterUnloadHandler(WrapperHandle, UnloadDriver);
    return STATUS_SUCCESS;
}

// Every adapter has been removed by its halt, so the nodes need no walk.
VOID NTAPI UnloadDriver(PDRIVER_OBJECT) {
    if (AdapterDirectory != NULL) {
        FreeDirectory();
    }
}
