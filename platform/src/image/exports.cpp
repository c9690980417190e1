// The table of the emulation's exports that a driver image binds its imports to.
//
// Every routine here is of the Windows calling convention: Service() takes only such routines,
// so an entry of the host's convention does not compile. The C library's routines that the
// kernel exports (memcpy and its kin, _vsnprintf) are the host's in a driver compiled here, so
// the table gives images their Windows-convention counterparts, leaving driver code built for
// this host to call the host's own.
#include "platform/src/image/exports.h"

#include <strings.h>

#include <iterator>

#include <ntifs.h>
#include <ntstrsafe.h>

#include <ndis.h>

#include "platform/src/image/image_signals.h"
#include "platform/src/machine_impl.h"

namespace qev {

namespace {

// fastcall: the first two arguments that fit in a register go in ecx and edx, the rest on the
// stack.
template <class... Arguments>
constexpr uint16_t FastcallStackBytes() {
    unsigned in_registers = 0;
    uint16_t stack = 0;
    ((sizeof(Arguments) <= 4 && in_registers < 2 ? void(++in_registers)
                                                 : void(stack += kWordBytes<Arguments>)),
     ...);
    return stack;
}

ImageExport Routine(const char* module, const char* name, void* address, CallConvention convention,
                    uint16_t argument_bytes, uint16_t stack_bytes) {
    return ImageExport{module, name, address, false, convention, argument_bytes, stack_bytes};
}

// Service() takes only routines of a Windows convention, and records which.
#if defined(__x86_64__)
template <class Result, class... Arguments>
ImageExport Service(const char* module, const char* name,
                    Result(QEV_WINDOWS_C* routine)(Arguments...)) {
    return Routine(module, name, reinterpret_cast<void*>(routine), CallConvention::kWindowsX64,
                   ArgumentBytes<Arguments...>(), 0);
}
#elif defined(__i386__)
template <class Result, class... Arguments>
ImageExport Service(const char* module, const char* name,
                    Result(__attribute__((stdcall)) * routine)(Arguments...)) {
    return Routine(module, name, reinterpret_cast<void*>(routine), CallConvention::kStdcall,
                   ArgumentBytes<Arguments...>(), ArgumentBytes<Arguments...>());
}
template <class Result, class... Arguments>
ImageExport Service(const char* module, const char* name,
                    Result(__attribute__((fastcall)) * routine)(Arguments...)) {
    return Routine(module, name, reinterpret_cast<void*>(routine), CallConvention::kFastcall,
                   ArgumentBytes<Arguments...>(), FastcallStackBytes<Arguments...>());
}
// The C library's routines that the kernel exports are of the C convention, on x86 the host's.
template <class Result, class... Arguments>
ImageExport Service(const char* module, const char* name, Result (*routine)(Arguments...)) {
    return Routine(module, name, reinterpret_cast<void*>(routine), CallConvention::kCdecl,
                   ArgumentBytes<Arguments...>(), ArgumentBytes<Arguments...>());
}
#endif

template <class Variable>
ImageExport Data(const char* module, const char* name, Variable* variable) {
    // Named as a C routine is: the x86 objects link "_SeExports".
    constexpr CallConvention kNaming =
        sizeof(void*) == 8 ? CallConvention::kWindowsX64 : CallConvention::kCdecl;
    return ImageExport{module, name, static_cast<void*>(variable), true, kNaming, 0, 0};
}

}  // namespace

// Here, beside the services that set them, for this file is built on every host.
namespace image {
thread_local constinit bool t_in_memory_service = false;
thread_local constinit const char* t_faulted_service = nullptr;
}  // namespace image

namespace {

// The kernel's copy is the copy that the kernel headers' RtlCopyMemory stands for in an image:
// a buffer marked as faulting raises, as in the emulation's RtlCopyMemory.
void* QEV_WINDOWS_C CopyMemory(void* destination, const void* source, size_t length) {
    image::MemoryServiceScope scope;
    RtlCopyMemory(destination, source, length);
    return destination;
}
void* QEV_WINDOWS_C MoveMemory(void* destination, const void* source, size_t length) {
    image::MemoryServiceScope scope;
    return memmove(destination, source, length);
}
void* QEV_WINDOWS_C FillMemory(void* destination, int fill, size_t length) {
    image::MemoryServiceScope scope;
    return memset(destination, fill, length);
}
int QEV_WINDOWS_C CompareMemory(const void* first, const void* second, size_t length) {
    image::MemoryServiceScope scope;
    return memcmp(first, second, length);
}

constexpr const char* kKernel = "ntoskrnl.exe";
constexpr const char* kNdis = "NDIS.SYS";

#if defined(__i386__)
constexpr const char* kHal = "HAL.dll";

// The x86 kernel headers reach the IRQL and the spin locks through the HAL's fastcall routines
// (KeAcquireSpinLock, KeReleaseSpinLock, KeRaiseIrql and KeLowerIrql are macros of them) and the
// kernel's (KeAcquireSpinLockAtDpcLevel, KeReleaseSpinLockFromDpcLevel).
KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock) {
    return KeAcquireSpinLockRaiseToDpc(SpinLock);
}
VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    KeReleaseSpinLock(SpinLock, NewIrql);
}
KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql) {
    KIRQL old;
    KeRaiseIrql(NewIrql, &old);
    return old;
}
VOID FASTCALL KfLowerIrql(KIRQL NewIrql) {
    KeLowerIrql(NewIrql);
}
VOID FASTCALL KefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    KeAcquireSpinLockAtDpcLevel(SpinLock);
}
VOID FASTCALL KefReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    KeReleaseSpinLockFromDpcLevel(SpinLock);
}
#endif

const ImageExport kExports[] = {
#if defined(__x86_64__)
    // ----- the kernel, where x64 keeps the spin locks; the IRQL is CR8's, and the HAL's
    // routines are not called on x64.
    Service(kKernel, "KeAcquireSpinLockAtDpcLevel", &KeAcquireSpinLockAtDpcLevel),
    Service(kKernel, "KeAcquireSpinLockRaiseToDpc", &KeAcquireSpinLockRaiseToDpc),
    Service(kKernel, "KeGetCurrentIrql", &KeGetCurrentIrql),
    Service(kKernel, "KeLowerIrql", &KeLowerIrql),
    Service(kKernel, "KeReleaseSpinLock", &KeReleaseSpinLock),
    Service(kKernel, "KeReleaseSpinLockFromDpcLevel", &KeReleaseSpinLockFromDpcLevel),
#elif defined(__i386__)
    // ----- the HAL, and the kernel's fastcall spin locks
    Service(kHal, "KeGetCurrentIrql", &KeGetCurrentIrql),
    Service(kHal, "KfAcquireSpinLock", &KfAcquireSpinLock),
    Service(kHal, "KfLowerIrql", &KfLowerIrql),
    Service(kHal, "KfRaiseIrql", &KfRaiseIrql),
    Service(kHal, "KfReleaseSpinLock", &KfReleaseSpinLock),
    Service(kKernel, "KefAcquireSpinLockAtDpcLevel", &KefAcquireSpinLockAtDpcLevel),
    Service(kKernel, "KefReleaseSpinLockFromDpcLevel", &KefReleaseSpinLockFromDpcLevel),
#endif
    // ----- the kernel
    Service(kKernel, "IoAcquireCancelSpinLock", &IoAcquireCancelSpinLock),
    Service(kKernel, "IoReleaseCancelSpinLock", &IoReleaseCancelSpinLock),
    Service(kKernel, "IofCompleteRequest", &IofCompleteRequest),
    Service(kKernel, "KeFlushQueuedDpcs", &KeFlushQueuedDpcs),
    Service(kKernel, "KeInitializeDpc", &KeInitializeDpc),
    Service(kKernel, "KeInsertQueueDpc", &KeInsertQueueDpc),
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

std::string DecoratedName(const ImageExport& entry) {
    switch (entry.convention) {
        case CallConvention::kWindowsX64:
            return entry.name;
        case CallConvention::kStdcall:
            return "_" + std::string(entry.name) + "@" + std::to_string(entry.argument_bytes);
        case CallConvention::kFastcall:
            return "@" + std::string(entry.name) + "@" + std::to_string(entry.argument_bytes);
        case CallConvention::kCdecl:
            break;
    }
    return "_" + std::string(entry.name);
}

const ImageExport* ImageExportsBegin() {
    return std::begin(kExports);
}

const ImageExport* ImageExportsEnd() {
    return std::end(kExports);
}

}  // namespace qev
