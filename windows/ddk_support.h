// Put ahead of every driver file by the Windows build: the real DDK headers in the order and
// with the mends that this toolchain's DDK needs, then the few declarations that the driver
// uses and the DDK lacks.
//
// The driver sources include <ndis.h>, <ntifs.h> and <ntstrsafe.h> as with any DDK; by then
// the headers are in and those includes find their guards set.
#pragma once

// wdm.h declares the bit-test intrinsics again, in a form that C++ accepts only when the
// compiler's own declarations come first.
#include <intrin.h>
// offsetof, as driver code uses it.
#include <stddef.h>

#if defined(__x86_64__)
// x64 keeps the IRQL in CR8, and wdm.h reads it with an intrinsic that this compiler declares
// but does not provide.
extern "C" __inline unsigned long __readcr8(void) {
    unsigned __int64 value;
    __asm__ __volatile__("mov %%cr8, %0" : "=r"(value));
    return (unsigned long)value;
}
#endif

#ifndef NTDDI_WINVISTA
#define NTDDI_WINVISTA NTDDI_VISTA
#endif

// ntifs.h must precede ntddk.h, which ndis.h brings in.
#include <ntifs.h>

// ntddndis.h and ndis.h both define the request type; the first definition is renamed out of
// the way, so that ndis.h's stands.
#define _NDIS_REQUEST_TYPE _NTDDNDIS_REQUEST_TYPE
#define NDIS_REQUEST_TYPE NTDDNDIS_REQUEST_TYPE
#define PNDIS_REQUEST_TYPE PNTDDNDIS_REQUEST_TYPE
#define NdisRequestQueryInformation NtddndisRequestQueryInformation
#define NdisRequestSetInformation NtddndisRequestSetInformation
#define NdisRequestQueryStatistics NtddndisRequestQueryStatistics
#define NdisRequestOpen NtddndisRequestOpen
#define NdisRequestClose NtddndisRequestClose
#define NdisRequestSend NtddndisRequestSend
#define NdisRequestTransferData NtddndisRequestTransferData
#define NdisRequestReset NtddndisRequestReset
#define NdisRequestGeneric1 NtddndisRequestGeneric1
#define NdisRequestGeneric2 NtddndisRequestGeneric2
#define NdisRequestGeneric3 NtddndisRequestGeneric3
#define NdisRequestGeneric4 NtddndisRequestGeneric4
#define NdisRequestMethod NtddndisRequestMethod
#include <ntddndis.h>
#undef _NDIS_REQUEST_TYPE
#undef NDIS_REQUEST_TYPE
#undef PNDIS_REQUEST_TYPE
#undef NdisRequestQueryInformation
#undef NdisRequestSetInformation
#undef NdisRequestQueryStatistics
#undef NdisRequestOpen
#undef NdisRequestClose
#undef NdisRequestSend
#undef NdisRequestTransferData
#undef NdisRequestReset
#undef NdisRequestGeneric1
#undef NdisRequestGeneric2
#undef NdisRequestGeneric3
#undef NdisRequestGeneric4
#undef NdisRequestMethod

// ndis.h declares this service with a comma missing between its two parameters; the macro
// hands the declaration its parameters whole.
#define NdisMWanIndicateReceiveComplete(Parameters) \
    NdisMWanIndicateReceiveComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE NdisLinkContext)
#include <ndis.h>
#undef NdisMWanIndicateReceiveComplete

#include <ntstrsafe.h>

// ---------------------------------------------------------------------------------------------
// Unfenced single loads and stores of fields shared without a lock, as later kernels declare
// them: one plain access each, which the compiler may neither split nor merge.

FORCEINLINE UCHAR ReadUCharNoFence(UCHAR const volatile* Source) {
    return *Source;
}
FORCEINLINE VOID WriteUCharNoFence(UCHAR volatile* Destination, UCHAR Value) {
    *Destination = Value;
}
FORCEINLINE ULONG ReadULongNoFence(ULONG const volatile* Source) {
    return *Source;
}
FORCEINLINE VOID WriteULongNoFence(ULONG volatile* Destination, ULONG Value) {
    *Destination = Value;
}
FORCEINLINE LONG ReadNoFence(LONG const volatile* Source) {
    return *Source;
}
FORCEINLINE VOID WriteNoFence(LONG volatile* Destination, LONG Value) {
    *Destination = Value;
}

// Acquire loads and release stores. x64 and x86 keep loads in order with loads and stores with
// stores, so these need only stop the compiler from moving other accesses across them.
FORCEINLINE UCHAR ReadUCharAcquire(UCHAR const volatile* Source) {
    UCHAR value = *Source;
    _ReadWriteBarrier();
    return value;
}
FORCEINLINE VOID WriteUCharRelease(UCHAR volatile* Destination, UCHAR Value) {
    _ReadWriteBarrier();
    *Destination = Value;
}
FORCEINLINE ULONG ReadULongAcquire(ULONG const volatile* Source) {
    ULONG value = *Source;
    _ReadWriteBarrier();
    return value;
}
FORCEINLINE VOID WriteULongRelease(ULONG volatile* Destination, ULONG Value) {
    _ReadWriteBarrier();
    *Destination = Value;
}
FORCEINLINE LONG ReadAcquire(LONG const volatile* Source) {
    LONG value = *Source;
    _ReadWriteBarrier();
    return value;
}
FORCEINLINE VOID WriteRelease(LONG volatile* Destination, LONG Value) {
    _ReadWriteBarrier();
    *Destination = Value;
}

// ---------------------------------------------------------------------------------------------
// The guard construct: structured exception handling, whose handler takes every exception.

#define SEH_TRY __try
#define SEH_EXCEPT __except (EXCEPTION_EXECUTE_HANDLER)

// ---------------------------------------------------------------------------------------------
// A counted constant string that C++ accepts: the literal is const, the field is not.

#define NDIS_STRING_CONST(x) \
    { sizeof(L"" x) - sizeof(WCHAR), sizeof(L"" x), const_cast<PWSTR>(L"" x) }

// ---------------------------------------------------------------------------------------------
// Where NDIS 5.0 keeps the adapter's name in the block behind the adapter handle: behind four
// pointer-sized fields, so 16 bytes in on x86 and 32 on x64. This DDK's block, of a later NDIS,
// begins with a smaller header that padding brings to the same offset.

#define NDIS50_MINIPORT_BLOCK_NAME_OFFSET (4 * sizeof(PVOID))
static_assert(FIELD_OFFSET(NDIS_MINIPORT_BLOCK, MiniportName) == NDIS50_MINIPORT_BLOCK_NAME_OFFSET,
              "the adapter's name lies behind four pointer-sized fields");

// ---------------------------------------------------------------------------------------------
// On x86 the kernel takes spin locks through the HAL's fastcall services; this DDK leaves out the
// name that x64 exports.

#if defined(_X86_) && !defined(KeAcquireSpinLockRaiseToDpc)
#define KeAcquireSpinLockRaiseToDpc(SpinLock) KfAcquireSpinLock(SpinLock)
#endif

// ---------------------------------------------------------------------------------------------
// Driver code reaches shared memory through the kernel's interlocked and NoFence services only:
// the compiler's own atomics would build here but not with the system's compiler.

#pragma GCC poison __atomic_load_n __atomic_store_n __atomic_exchange_n
#pragma GCC poison __atomic_compare_exchange_n __atomic_load __atomic_store __atomic_exchange
#pragma GCC poison __atomic_compare_exchange __atomic_fetch_add __atomic_fetch_sub
#pragma GCC poison __atomic_fetch_and __atomic_fetch_or __atomic_fetch_xor __atomic_add_fetch
#pragma GCC poison __atomic_sub_fetch __atomic_and_fetch __atomic_or_fetch __atomic_xor_fetch
#pragma GCC poison __atomic_thread_fence __atomic_signal_fence
#pragma GCC poison __sync_synchronize __sync_fetch_and_add __sync_fetch_and_sub
#pragma GCC poison __sync_add_and_fetch __sync_sub_and_fetch __sync_val_compare_and_swap
#pragma GCC poison __sync_bool_compare_and_swap __sync_lock_test_and_set __sync_lock_release
