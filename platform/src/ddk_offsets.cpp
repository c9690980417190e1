// The offsets that the driver relies on most, in one place, for x64 and x86 Windows.
//
// A driver image compiled against the kernel headers reads these fields at fixed offsets, often
// through the headers' inline routines and macros, which it carries inside itself: the
// emulation's records must put them where the image looks. The layout check of the Windows build
// (windows/check_layouts.py) compares every such field of platform/include with mingw-w64's DDK
// headers, which the images are built against; these are the ones that matter most, written
// down with where each comes from, so that a change to either side is seen here first and a
// disagreement between that DDK and Windows itself has one place to be mended.
#include <ntifs.h>

#include <ndis.h>

namespace {

constexpr size_t Arch(size_t x64, size_t x86) {
    return sizeof(PVOID) == 8 ? x64 : x86;
}

}  // namespace

// ---- The IRP (wdm.h). Read by IoGetCurrentIrpStackLocation, IoMarkIrpPending and
// IoSetCancelRoutine, which the image inlines, and by every dispatch and cancel routine.
// Type, Size, MdlAddress, Flags and AssociatedIrp take the first 32 bytes (16 on x86), then:
// ThreadListEntry, a LIST_ENTRY.
static_assert(offsetof(IRP, ThreadListEntry) == Arch(32, 16));
// IoStatus behind ThreadListEntry: 32 + 16 (16 + 8).
static_assert(offsetof(IRP, IoStatus) == Arch(48, 24));
// Six one-byte fields behind the 16-byte IoStatus (8 on x86): RequestorMode, PendingReturned,
// StackCount, CurrentLocation, Cancel at the fifth, CancelIrql.
static_assert(offsetof(IRP, Cancel) == Arch(68, 36));
// Behind CancelIrql come ApcEnvironment and AllocationFlags (to 72 / 40), UserIosb, UserEvent
// and the 16-byte Overlay union (8 on x86).
static_assert(offsetof(IRP, CancelRoutine) == Arch(104, 56));
static_assert(offsetof(IRP, UserBuffer) == Arch(112, 60));
// Tail.Overlay: four context pointers, Thread, AuxiliaryBuffer, a LIST_ENTRY, then the current
// stack location.
static_assert(offsetof(IRP, Tail.Overlay.DriverContext) == Arch(120, 64));
static_assert(offsetof(IRP, Tail.Overlay.CurrentStackLocation) == Arch(184, 96));
// The tail is as large as its largest member, a KAPC (88 / 48 bytes).
static_assert(sizeof(IRP) == Arch(208, 112));

// ---- The stack location (wdm.h). Win64 aligns the second and third 32-bit parameters of the
// device-control and read/write parameters to a pointer (POINTER_ALIGNMENT); x86 packs the
// record to 4 bytes.
static_assert(offsetof(IO_STACK_LOCATION, Parameters) == Arch(8, 4));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Read.Length) == Arch(8, 4));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.OutputBufferLength) ==
              Arch(8, 4));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength) ==
              Arch(16, 8));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) ==
              Arch(24, 12));
static_assert(offsetof(IO_STACK_LOCATION, FileObject) == Arch(48, 24));
static_assert(sizeof(IO_STACK_LOCATION) == Arch(72, 36));

// ---- The device object (wdm.h): Flags behind six pointer-sized fields and a 32-bit count.
static_assert(offsetof(DEVICE_OBJECT, Flags) == Arch(48, 28));

// ---- The DPC object (wdm.h), which driver code embeds in its own records: its size.
static_assert(sizeof(KDPC) == Arch(64, 32));

// ---- The kernel's exported SIDs (ntifs.h, SE_EXPORTS): 23 LUIDs of 8 bytes, SeNullSid, then
// the SIDs in their order.
static_assert(offsetof(SE_EXPORTS, SeWorldSid) == Arch(192, 188));
static_assert(offsetof(SE_EXPORTS, SeLocalSystemSid) == Arch(264, 224));
static_assert(offsetof(SE_EXPORTS, SeAliasAdminsSid) == Arch(272, 228));

// ---- The packet (ndis.h): the 48-byte private part (32 on x86), four pointers' worth of
// miniport and NDIS room, two reserved pointers, then the protocol's room.
static_assert(offsetof(NDIS_PACKET, MiniportReserved) == Arch(48, 32));
static_assert(offsetof(NDIS_PACKET, ProtocolReserved) == Arch(96, 56));
static_assert(sizeof(NDIS_PACKET) == Arch(104, 60));

// ---- The miniport block (ndis.h, NDIS_MINIPORT_BLOCK). The DDK's receive and status macros
// call NDIS through these handlers from inside each miniport image, so NDIS keeps them in place
// for the images built against those headers. The name lies behind a 4-byte object header
// (padded to a pointer) and three pointers: NDIS 5.0's four pointer-sized fields.
static_assert(offsetof(NDIS_MINIPORT_BLOCK, MiniportName) == Arch(32, 16));
static_assert(offsetof(NDIS_MINIPORT_BLOCK, MiniportName) == NDIS50_MINIPORT_BLOCK_NAME_OFFSET);
// EthDB behind the timer that wakes the adapter (a KTIMER and a KDPC: 128 / 72 bytes), the base
// and link names and the check-for-hang and reset fields.
static_assert(offsetof(NDIS_MINIPORT_BLOCK, EthDB) == Arch(400, 216));
// Behind the four filter databases, four send and reset handlers, the media and bus fields,
// three device objects and the request and lookahead fields, then five interrupt and send
// handlers.
static_assert(offsetof(NDIS_MINIPORT_BLOCK, EthRxIndicateHandler) == Arch(640, 356));
// Token ring's and FDDI's receive handlers lie between each of these.
static_assert(offsetof(NDIS_MINIPORT_BLOCK, EthRxCompleteHandler) == Arch(664, 368));
static_assert(offsetof(NDIS_MINIPORT_BLOCK, StatusHandler) == Arch(688, 380));
static_assert(offsetof(NDIS_MINIPORT_BLOCK, StatusCompleteHandler) == Arch(696, 384));
