// The table of the emulation's exports that a driver image binds its imports to.
//
// Every routine here is of the Windows calling convention: Service() takes only such routines,
// so an entry of the host's convention does not compile. The C library's routines that the
// kernel exports (memcpy and its kin, _vsnprintf) are the host's in a driver compiled here, so
// the table gives images their Windows-convention counterparts, leaving driver code built for
// this host to call the host's own.
#include "platform/src/image/exports.h"

#include <strings.h>

#include <ntifs.h>
#include <ntstrsafe.h>

#include <ndis.h>

#include "platform/src/machine_impl.h"

namespace qev {

namespace {

template <class Result, class... Arguments>
using WindowsRoutine = Result(QEV_WINDOWS_C*)(Arguments...);

template <class Result, class... Arguments>
ImageExport Service(const char* module, const char* name,
                    WindowsRoutine<Result, Arguments...> routine) {
    return ImageExport{module, name, reinterpret_cast<void*>(routine), false};
}

template <class Variable>
ImageExport Data(const char* module, const char* name, Variable* variable) {
    return ImageExport{module, name, static_cast<void*>(variable), true};
}

// The kernel's copy is the copy that the kernel headers' RtlCopyMemory stands for in an image:
// a buffer marked as faulting raises, as in the emulation's RtlCopyMemory.
void* QEV_WINDOWS_C CopyMemory(void* destination, const void* source, size_t length) {
    RtlCopyMemory(destination, source, length);
    return destination;
}
void* QEV_WINDOWS_C MoveMemory(void* destination, const void* source, size_t length) {
    return memmove(destination, source, length);
}
void* QEV_WINDOWS_C FillMemory(void* destination, int fill, size_t length) {
    return memset(destination, fill, length);
}
int QEV_WINDOWS_C CompareMemory(const void* first, const void* second, size_t length) {
    return memcmp(first, second, length);
}

constexpr const char* kKernel = "ntoskrnl.exe";
constexpr const char* kNdis = "NDIS.SYS";

// HAL.dll: x64 kernel code reaches the IRQL through CR8 and the spin locks through the kernel,
// so none of the services here is the HAL's on x64.
const ImageExport kExports[] = {
    // ----- the kernel
    Service(kKernel, "IoAcquireCancelSpinLock", &IoAcquireCancelSpinLock),
    Service(kKernel, "IoReleaseCancelSpinLock", &IoReleaseCancelSpinLock),
    Service(kKernel, "IofCompleteRequest", &IofCompleteRequest),
    Service(kKernel, "KeAcquireSpinLockAtDpcLevel", &KeAcquireSpinLockAtDpcLevel),
    Service(kKernel, "KeAcquireSpinLockRaiseToDpc", &KeAcquireSpinLockRaiseToDpc),
    Service(kKernel, "KeFlushQueuedDpcs", &KeFlushQueuedDpcs),
    Service(kKernel, "KeGetCurrentIrql", &KeGetCurrentIrql),
    Service(kKernel, "KeInitializeDpc", &KeInitializeDpc),
    Service(kKernel, "KeInsertQueueDpc", &KeInsertQueueDpc),
    Service(kKernel, "KeLowerIrql", &KeLowerIrql),
    Service(kKernel, "KeReleaseSpinLock", &KeReleaseSpinLock),
    Service(kKernel, "KeReleaseSpinLockFromDpcLevel", &KeReleaseSpinLockFromDpcLevel),
    Service(kKernel, "KeRemoveQueueDpc", &KeRemoveQueueDpc),
    Service(kKernel, "MmMapLockedPages", &MmMapLockedPages),
    Service(kKernel, "MmMapLockedPagesSpecifyCache", &MmMapLockedPagesSpecifyCache),
    Service(kKernel, "RtlAddAccessAllowedAce", &RtlAddAccessAllowedAce),
    Service(kKernel, "RtlAnsiStringToUnicodeString", &RtlAnsiStringToUnicodeString),
    Service(kKernel, "RtlCopyMemory", &RtlCopyMemory),
    Service(kKernel, "RtlCreateAcl", &RtlCreateAcl),
    Service(kKernel, "RtlCreateSecurityDescriptor", &RtlCreateSecurityDescriptor),
    Service(kKernel, "RtlFreeAnsiString", &RtlFreeAnsiString),
    Service(kKernel, "RtlFreeUnicodeString", &RtlFreeUnicodeString),
    Service(kKernel, "RtlInitAnsiString", &RtlInitAnsiString),
    Service(kKernel, "RtlInitUnicodeString", &RtlInitUnicodeString),
    Service(kKernel, "RtlLengthSid", &RtlLengthSid),
    Service(kKernel, "RtlSetDaclSecurityDescriptor", &RtlSetDaclSecurityDescriptor),
    Service(kKernel, "RtlUnicodeStringToAnsiString", &RtlUnicodeStringToAnsiString),
    Data(kKernel, "SeExports", &SeExports),
    Service(kKernel, "ZwClose", &ZwClose),
    Service(kKernel, "ZwOpenFile", &ZwOpenFile),
    Service(kKernel, "ZwSetSecurityObject", &ZwSetSecurityObject),
    Service(kKernel, "_vsnprintf", &WindowsVsnprintf),
    Service(kKernel, "memcmp", &CompareMemory),
    Service(kKernel, "memcpy", &CopyMemory),
    Service(kKernel, "memmove", &MoveMemory),
    Service(kKernel, "memset", &FillMemory),
    // ----- NDIS
    Service(kNdis, "NDIS_BUFFER_TO_SPAN_PAGES", &NDIS_BUFFER_TO_SPAN_PAGES),
    Service(kNdis, "NdisAllocateMemoryWithTag", &NdisAllocateMemoryWithTag),
    Service(kNdis, "NdisCloseConfiguration", &NdisCloseConfiguration),
    Service(kNdis, "NdisFreeMemory", &NdisFreeMemory),
    Service(kNdis, "NdisInitializeWrapper", &NdisInitializeWrapper),
    Service(kNdis, "NdisMDeregisterAdapterShutdownHandler", &NdisMDeregisterAdapterShutdownHandler),
    Service(kNdis, "NdisMDeregisterDevice", &NdisMDeregisterDevice),
    Service(kNdis, "NdisMRegisterAdapterShutdownHandler", &NdisMRegisterAdapterShutdownHandler),
    Service(kNdis, "NdisMRegisterDevice", &NdisMRegisterDevice),
    Service(kNdis, "NdisMRegisterMiniport", &NdisMRegisterMiniport),
    Service(kNdis, "NdisMRegisterUnloadHandler", &NdisMRegisterUnloadHandler),
    Service(kNdis, "NdisMSetAttributesEx", &NdisMSetAttributesEx),
    Service(kNdis, "NdisMSleep", &NdisMSleep),
    Service(kNdis, "NdisOpenConfiguration", &NdisOpenConfiguration),
    Service(kNdis, "NdisReadConfiguration", &NdisReadConfiguration),
    Service(kNdis, "NdisTerminateWrapper", &NdisTerminateWrapper),
};

}  // namespace

const ImageExport* FindImageExport(const char* module, const char* name) {
    if (module == nullptr || name == nullptr) {
        return nullptr;
    }
    for (const ImageExport& entry : kExports) {
        if (strcasecmp(entry.module, module) == 0 && strcmp(entry.name, name) == 0) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace qev
