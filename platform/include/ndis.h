// NDIS 5 services for miniport drivers, emulated in user space on Linux.
//
// Declared with the names and shapes that an NDIS 5.0 miniport uses; see ntddk.h for the kernel
// part and platform/machine.h for the surface that tests and tools drive.
#pragma once

#include "ntddk.h"

using NDIS_STATUS = int;
using PNDIS_STATUS = NDIS_STATUS*;
using NDIS_HANDLE = PVOID;
using PNDIS_HANDLE = NDIS_HANDLE*;
using NDIS_OID = ULONG;
using PNDIS_OID = NDIS_OID*;
using NDIS_STRING = UNICODE_STRING;
using PNDIS_STRING = PUNICODE_STRING;
using NDIS_BUFFER = MDL;
using PNDIS_BUFFER = PMDL;

// A counted constant string for registry keywords: NDIS_STRING Name = NDIS_STRING_CONST("MTU");
#define NDIS_STRING_CONST(x) \
    {sizeof(u"" x) - sizeof(WCHAR), sizeof(u"" x), const_cast<PWSTR>(u"" x)}

// ---------------------------------------------------------------------------------------------
// Status codes

#define NDIS_STATUS_SUCCESS ((NDIS_STATUS)STATUS_SUCCESS)
// The value is 0x103, which is not negative, so NT_SUCCESS holds for it. Test for it by name
// before treating a call as finished: the result of a pending call comes later.
#define NDIS_STATUS_PENDING ((NDIS_STATUS)STATUS_PENDING)
#define NDIS_STATUS_FAILURE ((NDIS_STATUS)STATUS_UNSUCCESSFUL)
#define NDIS_STATUS_RESOURCES ((NDIS_STATUS)STATUS_INSUFFICIENT_RESOURCES)
// The two media codes are news, not results: they go out as the GeneralStatus of
// NdisMIndicateStatus. Both are positive as 32-bit values, so NT_SUCCESS holds for them too.
#define NDIS_STATUS_MEDIA_CONNECT ((NDIS_STATUS)0x4001000BL)
#define NDIS_STATUS_MEDIA_DISCONNECT ((NDIS_STATUS)0x4001000CL)
// The cast matters on an LP64 host. There 0xC00000BBL is a positive 64-bit long, while a stored
// NDIS_STATUS is a negative 32-bit int; without the cast the two would never compare equal. The
// same goes for the other 0xC... codes.
#define NDIS_STATUS_NOT_SUPPORTED ((NDIS_STATUS)0xC00000BBL)
#define NDIS_STATUS_BAD_VERSION ((NDIS_STATUS)0xC0010004L)
#define NDIS_STATUS_BAD_CHARACTERISTICS ((NDIS_STATUS)0xC0010005L)
#define NDIS_STATUS_MULTICAST_FULL ((NDIS_STATUS)0xC0010009L)
#define NDIS_STATUS_INVALID_LENGTH ((NDIS_STATUS)0xC0010014L)
#define NDIS_STATUS_INVALID_DATA ((NDIS_STATUS)0xC0010015L)
#define NDIS_STATUS_INVALID_OID ((NDIS_STATUS)0xC0010017L)
#define NDIS_STATUS_UNSUPPORTED_MEDIA ((NDIS_STATUS)0xC0010019L)

// ---------------------------------------------------------------------------------------------
// Media, attributes, power

typedef enum _NDIS_MEDIUM {
    NdisMedium802_3 = 0,
    NdisMedium802_5 = 1,
    NdisMediumFddi = 2,
    NdisMediumWan = 3,
    NdisMediumLocalTalk = 4,
    NdisMediumDix = 5,
    NdisMediumArcnetRaw = 6,
    NdisMediumArcnet878_2 = 7,
    NdisMediumAtm = 8,
    NdisMediumWirelessWan = 9,
    NdisMediumIrda = 10,
} NDIS_MEDIUM, *PNDIS_MEDIUM;

typedef enum _NDIS_INTERFACE_TYPE {
    NdisInterfaceInternal = 0,
    NdisInterfaceIsa = 1,
    // The number is explicit because 2 to 4 are not declared here; left to follow NdisInterfaceIsa
    // it would become 2.
    NdisInterfacePci = 5,
} NDIS_INTERFACE_TYPE;

// These are single bits, combined with OR into the AttributeFlags of NdisMSetAttributesEx. Bus
// master and deserialize together, for example, give 0x28.
#define NDIS_ATTRIBUTE_IGNORE_PACKET_TIMEOUT 0x00000001
#define NDIS_ATTRIBUTE_IGNORE_REQUEST_TIMEOUT 0x00000002
#define NDIS_ATTRIBUTE_IGNORE_TOKEN_RING_ERRORS 0x00000004
#define NDIS_ATTRIBUTE_BUS_MASTER 0x00000008
#define NDIS_ATTRIBUTE_INTERMEDIATE_DRIVER 0x00000010
// A miniport that sets this guards its own state: NDIS no longer serializes the calls to its
// handlers, so sends can arrive on several processors at once.
#define NDIS_ATTRIBUTE_DESERIALIZE 0x00000020
#define NDIS_ATTRIBUTE_NO_HALT_ON_SUSPEND 0x00000040

// Each value is one more than the number in its name, so D0 is 1 and D3 is 4. Zero stays free for
// a state that was never set; do not use the D number itself as the value.
typedef enum _NDIS_DEVICE_POWER_STATE {
    NdisDeviceStateUnspecified = 0,
    NdisDeviceStateD0 = 1,
    NdisDeviceStateD1 = 2,
    NdisDeviceStateD2 = 3,
    NdisDeviceStateD3 = 4,
} NDIS_DEVICE_POWER_STATE;

// Connected is zero, so a result buffer that was merely cleared reads as a link that is up. A
// miniport has to write the disconnected state explicitly.
typedef enum _NDIS_MEDIA_STATE {
    NdisMediaStateConnected = 0,
    NdisMediaStateDisconnected = 1,
} NDIS_MEDIA_STATE;

typedef enum _NDIS_HARDWARE_STATUS {
    NdisHardwareStatusReady = 0,
} NDIS_HARDWARE_STATUS;

// ---------------------------------------------------------------------------------------------
// Object identifiers

#define OID_GEN_SUPPORTED_LIST 0x00010101
#define OID_GEN_HARDWARE_STATUS 0x00010102
#define OID_GEN_MEDIA_SUPPORTED 0x00010103
#define OID_GEN_MEDIA_IN_USE 0x00010104
#define OID_GEN_MAXIMUM_LOOKAHEAD 0x00010105
// Counts the payload without the link header, whereas OID_GEN_MAXIMUM_TOTAL_SIZE includes it. With
// an Ethernet payload of 1500 bytes and a header of 14, the two answers are 1500 and 1514.
#define OID_GEN_MAXIMUM_FRAME_SIZE 0x00010106
// The unit is 100 bits per second: a 10 Mbit/s link answers 100000, and a ULONG still has room for
// speeds far above 4 Gbit/s.
#define OID_GEN_LINK_SPEED 0x00010107
#define OID_GEN_TRANSMIT_BUFFER_SPACE 0x00010108
#define OID_GEN_RECEIVE_BUFFER_SPACE 0x00010109
#define OID_GEN_TRANSMIT_BLOCK_SIZE 0x0001010A
#define OID_GEN_RECEIVE_BLOCK_SIZE 0x0001010B
#define OID_GEN_VENDOR_ID 0x0001010C
#define OID_GEN_VENDOR_DESCRIPTION 0x0001010D
// The value is a set of the NDIS_PACKET_TYPE bits below. Zero selects no frames at all.
#define OID_GEN_CURRENT_PACKET_FILTER 0x0001010E
#define OID_GEN_CURRENT_LOOKAHEAD 0x0001010F
// The answer is two bytes, unlike the usual four-byte ULONG, with the major version in the high
// byte: NDIS 5.0 is 0x0500. Size checks for this OID must allow for that.
#define OID_GEN_DRIVER_VERSION 0x00010110
#define OID_GEN_MAXIMUM_TOTAL_SIZE 0x00010111
#define OID_GEN_PROTOCOL_OPTIONS 0x00010112
#define OID_GEN_MAC_OPTIONS 0x00010113
#define OID_GEN_MEDIA_CONNECT_STATUS 0x00010114
#define OID_GEN_MAXIMUM_SEND_PACKETS 0x00010115
#define OID_GEN_VENDOR_DRIVER_VERSION 0x00010116
#define OID_GEN_NETWORK_LAYER_ADDRESSES 0x00010118
#define OID_GEN_TRANSPORT_HEADER_OFFSET 0x00010119
#define OID_GEN_PHYSICAL_MEDIUM 0x00010202
#define OID_GEN_XMIT_OK 0x00020101
#define OID_GEN_RCV_OK 0x00020102
#define OID_GEN_XMIT_ERROR 0x00020103
#define OID_GEN_RCV_ERROR 0x00020104
#define OID_GEN_RCV_NO_BUFFER 0x00020105
#define OID_802_3_PERMANENT_ADDRESS 0x01010101
#define OID_802_3_CURRENT_ADDRESS 0x01010102
// The buffer holds 6-byte Ethernet addresses back to back, so a valid length is a multiple of 6:
// three addresses take 18 bytes. A set replaces the whole list, and an empty one clears it.
#define OID_802_3_MULTICAST_LIST 0x01010103
// Counts addresses, not bytes. A list longer than this is what NDIS_STATUS_MULTICAST_FULL reports.
#define OID_802_3_MAXIMUM_LIST_SIZE 0x01010104
#define OID_802_3_RCV_ERROR_ALIGNMENT 0x01020101
#define OID_802_3_XMIT_ONE_COLLISION 0x01020102
#define OID_802_3_XMIT_MORE_COLLISIONS 0x01020103
#define OID_PNP_CAPABILITIES 0xFD010100
#define OID_PNP_SET_POWER 0xFD010101
#define OID_PNP_QUERY_POWER 0xFD010102
#define OID_PNP_ADD_WAKE_UP_PATTERN 0xFD010103
#define OID_PNP_REMOVE_WAKE_UP_PATTERN 0xFD010104

// One bit for each class of frame, combined with OR: directed and broadcast together are 0x9. The
// list is not in numeric order, so look at the values before adding a bit.
#define NDIS_PACKET_TYPE_DIRECTED 0x00000001
#define NDIS_PACKET_TYPE_MULTICAST 0x00000002
#define NDIS_PACKET_TYPE_ALL_MULTICAST 0x00000004
#define NDIS_PACKET_TYPE_BROADCAST 0x00000008
#define NDIS_PACKET_TYPE_ALL_FUNCTIONAL 0x00002000
#define NDIS_PACKET_TYPE_ALL_LOCAL 0x00000080

// Single bits that form the answer to OID_GEN_MAC_OPTIONS. They are promises about how the
// miniport behaves, so change one only together with the behaviour it describes.
#define NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA 0x00000001
#define NDIS_MAC_OPTION_RECEIVE_SERIALIZED 0x00000002
#define NDIS_MAC_OPTION_TRANSFERS_NOT_PEND 0x00000004
#define NDIS_MAC_OPTION_NO_LOOPBACK 0x00000008

// ---------------------------------------------------------------------------------------------
// Packets. The stated total length is kept in the packet once counted; a faulty caller's
// packet may state a length that differs from what its buffer chain holds.

typedef struct _NDIS_PACKET_PRIVATE {
    // A sum over the buffers, not a count of distinct pages: two buffers that lie in the same page
    // add one each.
    UINT PhysicalCount;
    UINT TotalLength;
    PNDIS_BUFFER Head;
    PNDIS_BUFFER Tail;
    PVOID Pool;
    UINT Count;
    ULONG Flags;
    // Zero means that the three counts must be worked out again. Code that changes the chain after
    // a count has to clear this, or NdisQueryPacket goes on returning the old page, byte and
    // buffer counts.
    BOOLEAN ValidCounts;
    UCHAR NdisPacketFlags;
    USHORT NdisPacketOobOffset;
} NDIS_PACKET_PRIVATE;

// The areas behind the private part belong to the miniport, NDIS and the protocol that
// allocated the packet; the protocol's runs on past the end, as far as its pool made room for.
typedef struct _NDIS_PACKET {
    NDIS_PACKET_PRIVATE Private;
    // Three views of the same four pointers, 32 bytes on x64 and 16 on x86. They split the space
    // 2+2, 3+1 or 4+0, so a miniport that uses the third pointer of MiniportReservedEx overwrites
    // the first one of WrapperReserved. One packet must keep to one split.
    union {
        struct {
            UCHAR MiniportReserved[2 * sizeof(PVOID)];
            UCHAR WrapperReserved[2 * sizeof(PVOID)];
        };
        struct {
            UCHAR MiniportReservedEx[3 * sizeof(PVOID)];
            UCHAR WrapperReservedEx[sizeof(PVOID)];
        };
        struct {
            UCHAR MacReserved[4 * sizeof(PVOID)];
        };
    };
    ULONG_PTR Reserved[2];
    UCHAR ProtocolReserved[1];
} NDIS_PACKET, *PNDIS_PACKET;

// The pages a buffer's bytes span.
ULONG NTAPI NDIS_BUFFER_TO_SPAN_PAGES(PNDIS_BUFFER Buffer);

// Both outputs are written unconditionally, so neither pointer may be NULL.
inline VOID NdisQueryBufferOffset(PNDIS_BUFFER Buffer, PUINT Offset, PUINT Length) {
    *Offset = MmGetMdlByteOffset(Buffer);
    *Length = MmGetMdlByteCount(Buffer);
}

// Counts the chain on first use and keeps the counts in the packet, as the kernel headers' inline
// routine does. Several processors may send the same packet at once: the counts are the same
// for each, and the accesses are single loads and stores, which the race detector is told.
inline VOID NdisQueryPacket(PNDIS_PACKET Packet, PUINT PhysicalBufferCount, PUINT BufferCount,
                            PNDIS_BUFFER* FirstBuffer, PUINT TotalPacketLength) {
    NDIS_PACKET_PRIVATE& p = Packet->Private;
    if (FirstBuffer != NULL) {
        *FirstBuffer = p.Head;
    }
    // A caller that wants only the first buffer leaves here without a walk of the chain, and the
    // cached counts stay as they were.
    if (TotalPacketLength == NULL && BufferCount == NULL && PhysicalBufferCount == NULL) {
        return;
    }
    // The acquire load pairs with the release store below: a processor that sees the flag set also
    // sees the three counts stored before it. If the flag is clear, it counts for itself.
    if (!__atomic_load_n(&p.ValidCounts, __ATOMIC_ACQUIRE)) {
        UINT pages = 0;
        UINT total = 0;
        UINT count = 0;
        // An empty chain is valid: the loop does not run, and three zeros are cached as the
        // counts.
        for (PNDIS_BUFFER buffer = p.Head; buffer != NULL; buffer = buffer->Next) {
            UINT offset;
            UINT length;
            // Pages depend on the offset as well as the length. With 4096-byte pages, 100 bytes at
            // offset 4090 end at 4190 and so span two pages, though they would fit in one.
            pages += NDIS_BUFFER_TO_SPAN_PAGES(buffer);
            NdisQueryBufferOffset(buffer, &offset, &length);
            total += length;
            ++count;
        }
        // The counts are gathered in locals and stored once each, so no other processor ever reads
        // a partial sum. Relaxed order is enough here because the flag publishes them.
        __atomic_store_n(&p.PhysicalCount, pages, __ATOMIC_RELAXED);
        __atomic_store_n(&p.TotalLength, total, __ATOMIC_RELAXED);
        __atomic_store_n(&p.Count, count, __ATOMIC_RELAXED);
        // This must stay the last store. Set any earlier, it would let another processor skip the
        // walk and read counts not yet written.
        __atomic_store_n(&p.ValidCounts, BOOLEAN(TRUE), __ATOMIC_RELEASE);
    }
    if (PhysicalBufferCount != NULL) {
        *PhysicalBufferCount = __atomic_load_n(&p.PhysicalCount, __ATOMIC_RELAXED);
    }
    if (BufferCount != NULL) {
        *BufferCount = __atomic_load_n(&p.Count, __ATOMIC_RELAXED);
    }
    if (TotalPacketLength != NULL) {
        *TotalPacketLength = __atomic_load_n(&p.TotalLength, __ATOMIC_RELAXED);
    }
}

// Gives NULL after the last buffer, which ends a walk. CurrentBuffer itself must not be NULL.
inline VOID NdisGetNextBuffer(PNDIS_BUFFER CurrentBuffer, PNDIS_BUFFER* NextBuffer) {
    *NextBuffer = CurrentBuffer->Next;
}
// The NDIS 5.0 form: maps with MmGetSystemAddressForMdl, so an unmappable buffer raises.
inline VOID NdisQueryBuffer(PNDIS_BUFFER Buffer, PVOID* VirtualAddress, PUINT Length) {
    // A caller that needs only the length passes NULL and avoids the mapping, and with it the
    // fault. Length is required; it is written after the mapping, so it keeps its old value when
    // that raises.
    if (VirtualAddress != NULL) {
        *VirtualAddress = MmGetSystemAddressForMdl(Buffer);
    }
    *Length = MmGetMdlByteCount(Buffer);
}

// ---------------------------------------------------------------------------------------------
// Miniport handler table, NDIS 5.0 form

typedef BOOLEAN(NTAPI* W_CHECK_FOR_HANG_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID(NTAPI* W_DISABLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID(NTAPI* W_ENABLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID(NTAPI* W_HALT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID(NTAPI* W_HANDLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
// The miniport answers with an index into MediumArray, not with the medium's value. If the array
// holds Fddi and then 802_3, an Ethernet miniport stores 1, although NdisMedium802_3 is 0. When no
// entry suits, it returns NDIS_STATUS_UNSUPPORTED_MEDIA.
typedef NDIS_STATUS(NTAPI* W_INITIALIZE_HANDLER)(PNDIS_STATUS OpenErrorStatus,
                                                 PUINT SelectedMediumIndex,
                                                 PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                                                 NDIS_HANDLE MiniportAdapterHandle,
                                                 NDIS_HANDLE WrapperConfigurationContext);
// The two outputs answer different questions: whether the interrupt came from this adapter, and
// whether HandleInterruptHandler should run later for the work that cannot be done at interrupt
// level.
typedef VOID(NTAPI* W_ISR_HANDLER)(PBOOLEAN InterruptRecognized,
                                   PBOOLEAN QueueMiniportHandleInterrupt,
                                   NDIS_HANDLE MiniportAdapterContext);
// When the buffer is too short, the handler reports the required size in BytesNeeded and returns
// NDIS_STATUS_INVALID_LENGTH. For a 4-byte value and a 2-byte buffer that is 4, and the caller can
// try again with enough room.
typedef NDIS_STATUS(NTAPI* W_QUERY_INFORMATION_HANDLER)(NDIS_HANDLE MiniportAdapterContext,
                                                        NDIS_OID Oid, PVOID InformationBuffer,
                                                        ULONG InformationBufferLength,
                                                        PULONG BytesWritten, PULONG BytesNeeded);
typedef NDIS_STATUS(NTAPI* W_RECONFIGURE_HANDLER)(PNDIS_STATUS OpenErrorStatus,
                                                  NDIS_HANDLE MiniportAdapterContext,
                                                  NDIS_HANDLE WrapperConfigurationContext);
// AddressingReset set to TRUE tells NDIS that the reset lost the packet filter and multicast list,
// so that it sets them again.
typedef NDIS_STATUS(NTAPI* W_RESET_HANDLER)(PBOOLEAN AddressingReset,
                                            NDIS_HANDLE MiniportAdapterContext);
// A return of NDIS_STATUS_PENDING leaves the packet with the miniport until it completes the send.
// With any other status the packet is the sender's again, and the miniport must not touch it.
typedef NDIS_STATUS(NTAPI* W_SEND_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet,
                                           UINT Flags);
typedef NDIS_STATUS(NTAPI* W_SET_INFORMATION_HANDLER)(NDIS_HANDLE MiniportAdapterContext,
                                                      NDIS_OID Oid, PVOID InformationBuffer,
                                                      ULONG InformationBufferLength,
                                                      PULONG BytesRead, PULONG BytesNeeded);
// MiniportReceiveContext is the value that the miniport gave to NdisMEthIndicateReceive; it finds
// the received frame again when the protocol asks for more than the lookahead held.
typedef NDIS_STATUS(NTAPI* W_TRANSFER_DATA_HANDLER)(PNDIS_PACKET Packet, PUINT BytesTransferred,
                                                    NDIS_HANDLE MiniportAdapterContext,
                                                    NDIS_HANDLE MiniportReceiveContext,
                                                    UINT ByteOffset, UINT BytesToTransfer);
typedef VOID(NTAPI* W_RETURN_PACKET_HANDLER)(NDIS_HANDLE MiniportAdapterContext,
                                             PNDIS_PACKET Packet);
// Returns nothing, so the outcome of each packet has to be reported on its own; one failed packet
// does not speak for the rest of the array.
typedef VOID(NTAPI* W_SEND_PACKETS_HANDLER)(NDIS_HANDLE MiniportAdapterContext,
                                            PNDIS_PACKET* PacketArray, UINT NumberOfPackets);
typedef VOID(NTAPI* W_ALLOCATE_COMPLETE_HANDLER)(NDIS_HANDLE MiniportAdapterContext,
                                                 PVOID VirtualAddress, PVOID PhysicalAddress,
                                                 ULONG Length, PVOID Context);
// The connection-oriented handlers are never used by an 802.3 miniport; their slots stay NULL.
typedef PVOID W_CO_HANDLER;

// Each NDIS version's table holds the one before it whole, as C++ sees the real headers:
// characteristics.Ndis40Chars.Ndis30Chars.HaltHandler.
typedef struct _NDIS30_MINIPORT_CHARACTERISTICS {
    // Each later table holds its predecessor as its first member, so the two version bytes lie at
    // offset 0 in all three forms and can be read before the form is known.
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    // The DDK that the images are built against names no field in the two bytes here.
    UINT Reserved;
    W_CHECK_FOR_HANG_HANDLER CheckForHangHandler;
    W_DISABLE_INTERRUPT_HANDLER DisableInterruptHandler;
    W_ENABLE_INTERRUPT_HANDLER EnableInterruptHandler;
    W_HALT_HANDLER HaltHandler;
    W_HANDLE_INTERRUPT_HANDLER HandleInterruptHandler;
    W_INITIALIZE_HANDLER InitializeHandler;
    W_ISR_HANDLER ISRHandler;
    W_QUERY_INFORMATION_HANDLER QueryInformationHandler;
    W_RECONFIGURE_HANDLER ReconfigureHandler;
    W_RESET_HANDLER ResetHandler;
    W_SEND_HANDLER SendHandler;
    W_SET_INFORMATION_HANDLER SetInformationHandler;
    W_TRANSFER_DATA_HANDLER TransferDataHandler;
} NDIS30_MINIPORT_CHARACTERISTICS;

typedef struct _NDIS40_MINIPORT_CHARACTERISTICS {
    // Has to stay the first member: the 3.0 handlers then keep their offsets, and the 4.0 ones are
    // only added behind them.
    NDIS30_MINIPORT_CHARACTERISTICS Ndis30Chars;
    W_RETURN_PACKET_HANDLER ReturnPacketHandler;
    W_SEND_PACKETS_HANDLER SendPacketsHandler;
    W_ALLOCATE_COMPLETE_HANDLER AllocateCompleteHandler;
} NDIS40_MINIPORT_CHARACTERISTICS;

typedef struct _NDIS50_MINIPORT_CHARACTERISTICS {
    NDIS40_MINIPORT_CHARACTERISTICS Ndis40Chars;
    // These six slots make the 5.0 table longer than the 4.0 one, even when they are NULL. Clear
    // the whole table before filling it in, so that no stray value passes for a handler.
    W_CO_HANDLER CoCreateVcHandler;
    W_CO_HANDLER CoDeleteVcHandler;
    W_CO_HANDLER CoActivateVcHandler;
    W_CO_HANDLER CoDeactivateVcHandler;
    W_CO_HANDLER CoSendPacketsHandler;
    W_CO_HANDLER CoRequestHandler;
} NDIS50_MINIPORT_CHARACTERISTICS;
typedef NDIS50_MINIPORT_CHARACTERISTICS NDIS_MINIPORT_CHARACTERISTICS;
typedef NDIS_MINIPORT_CHARACTERISTICS* PNDIS_MINIPORT_CHARACTERISTICS;

// Receives the context registered with it, which need not be the MiniportAdapterContext that the
// other handlers get.
typedef VOID(NTAPI* ADAPTER_SHUTDOWN_HANDLER)(PVOID ShutdownContext);

// ---------------------------------------------------------------------------------------------
// The miniport block: what the adapter handle points at. A miniport reads the adapter's name in
// it, and the indications below call NDIS through its handlers, as the kernel headers' macros do;
// so its fields lie where NDIS puts them (see platform/src/ddk_offsets.cpp). The platform fills
// in the handlers.

typedef struct _NDIS_OBJECT_HEADER {
    UCHAR Type;
    UCHAR Revision;
    USHORT Size;
} NDIS_OBJECT_HEADER;

// NDIS's receive filter of an Ethernet adapter, handed back to it with each indication.
struct _ETH_FILTER;
// The type is never completed here, so code can only hand the pointer on, not look inside.
typedef struct _ETH_FILTER* PETH_FILTER;

typedef VOID(NTAPI* ETH_RCV_INDICATE_HANDLER)(PETH_FILTER Filter, NDIS_HANDLE MacReceiveContext,
                                              PCHAR Address, PVOID HeaderBuffer,
                                              UINT HeaderBufferSize, PVOID LookaheadBuffer,
                                              UINT LookaheadBufferSize, UINT PacketSize);
typedef VOID(NTAPI* ETH_RCV_COMPLETE_HANDLER)(PETH_FILTER Filter);
typedef VOID(NTAPI* NDIS_M_STATUS_HANDLER)(NDIS_HANDLE MiniportHandle, NDIS_STATUS GeneralStatus,
                                           PVOID StatusBuffer, UINT StatusBufferSize);
typedef VOID(NTAPI* NDIS_M_STS_COMPLETE_HANDLER)(NDIS_HANDLE MiniportAdapterHandle);

typedef struct _REFERENCE {
    KSPIN_LOCK SpinLock;
    USHORT ReferenceCount;
    BOOLEAN Closing;
} REFERENCE;

// The miniport block embeds this record by value, so the sizes of KTIMER and KDPC decide where the
// fields after WakeUpDpcTimer lie.
typedef struct _NDIS_TIMER {
    KTIMER Timer;
    KDPC Dpc;
} NDIS_TIMER;

// Declared ahead of its body because the block points at others of its own kind.
typedef struct _NDIS_MINIPORT_BLOCK NDIS_MINIPORT_BLOCK, *PNDIS_MINIPORT_BLOCK;
// The handlers and records that only NDIS itself uses are plain pointers here.
struct _NDIS_MINIPORT_BLOCK {
    // Four bytes, padded to a pointer on x64. With the three pointers that follow it puts
    // MiniportName at 4 * 8 = 32 there, and at 4 + 3 * 4 = 16 on x86.
    NDIS_OBJECT_HEADER Header;
    PNDIS_MINIPORT_BLOCK NextMiniport;
    PVOID DriverHandle;
    NDIS_HANDLE MiniportAdapterContext;
    UNICODE_STRING MiniportName;
    PVOID BindPaths;
    NDIS_HANDLE OpenQueue;
    REFERENCE ShortRef;
    NDIS_HANDLE DeviceContext;
    // These four bytes keep their places even where unused. On x64 the pointer-sized Lock needs
    // 8-byte alignment, so it starts 8 bytes after Padding1; on x86 it starts 4 bytes after.
    UCHAR Padding1;
    UCHAR LockAcquired;
    UCHAR PmodeOpens;
    UCHAR AssignedProcessor;
    KSPIN_LOCK Lock;
    PVOID MediaRequest;
    PVOID Interrupt;
    ULONG Flags;
    ULONG PnPFlags;
    LIST_ENTRY PacketList;
    PNDIS_PACKET FirstPendingPacket;
    PNDIS_PACKET ReturnPacketsQueue;
    ULONG RequestBuffer;
    PVOID SetMCastBuffer;
    PNDIS_MINIPORT_BLOCK PrimaryMiniport;
    PVOID WrapperContext;
    PVOID BusDataContext;
    ULONG PnPCapabilities;
    PVOID Resources;
    NDIS_TIMER WakeUpDpcTimer;
    UNICODE_STRING BaseName;
    UNICODE_STRING SymbolicLinkName;
    ULONG CheckForHangSeconds;
    USHORT CFHangTicks;
    USHORT CFHangCurrentTick;
    NDIS_STATUS ResetStatus;
    NDIS_HANDLE ResetOpen;
    // Both names share one pointer slot. The receive indications below read it as EthDB and pass
    // it to NDIS with each call.
    union {
        PETH_FILTER EthDB;
        PVOID NullDB;
    };
    PVOID TrDB;
    PVOID FddiDB;
    PVOID XXXDB;
    PVOID PacketIndicateHandler;
    PVOID SendCompleteHandler;
    PVOID SendResourcesHandler;
    PVOID ResetCompleteHandler;
    NDIS_MEDIUM MediaType;
    ULONG BusNumber;
    NDIS_INTERFACE_TYPE BusType;
    NDIS_INTERFACE_TYPE AdapterType;
    PDEVICE_OBJECT DeviceObject;
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT NextDeviceObject;
    PVOID MapRegisters;
    PVOID CallMgrAfList;
    PVOID MiniportThread;
    PVOID SetInfoBuf;
    USHORT SetInfoBufLen;
    USHORT MaxSendPackets;
    NDIS_STATUS FakeStatus;
    PVOID LockHandler;
    PUNICODE_STRING pAdapterInstanceName;
    PVOID TimerQueue;
    UINT MacOptions;
    PVOID PendingRequest;
    UINT MaximumLongAddresses;
    UINT MaximumShortAddresses;
    UINT CurrentLookahead;
    UINT MaximumLookahead;
    // Untyped handlers still hold a place: removing or reordering one would shift
    // EthRxIndicateHandler and the others that the inline indications call.
    PVOID HandleInterruptHandler;
    PVOID DisableInterruptHandler;
    PVOID EnableInterruptHandler;
    PVOID SendPacketsHandler;
    PVOID DeferredSendHandler;
    // Called below without a check for NULL, as are the receive-complete and the two status
    // handlers, so all four must be filled in before the miniport indicates anything.
    ETH_RCV_INDICATE_HANDLER EthRxIndicateHandler;
    PVOID TrRxIndicateHandler;
    PVOID FddiRxIndicateHandler;
    ETH_RCV_COMPLETE_HANDLER EthRxCompleteHandler;
    PVOID TrRxCompleteHandler;
    PVOID FddiRxCompleteHandler;
    NDIS_M_STATUS_HANDLER StatusHandler;
    NDIS_M_STS_COMPLETE_HANDLER StatusCompleteHandler;
    PVOID TDCompleteHandler;
    PVOID QueryCompleteHandler;
    PVOID SetCompleteHandler;
    PVOID WanSendCompleteHandler;
    PVOID WanRcvHandler;
    PVOID WanRcvCompleteHandler;
};

// NDIS 5.0 keeps the adapter's name as a counted Unicode string behind four pointer-sized fields
// of the block: 16 bytes in on x86, 32 on x64.
#define NDIS50_MINIPORT_BLOCK_NAME_OFFSET (4 * sizeof(PVOID))

// ---------------------------------------------------------------------------------------------
// Configuration

typedef enum _NDIS_PARAMETER_TYPE {
    NdisParameterInteger = 0,
    NdisParameterHexInteger = 1,
    NdisParameterString = 2,
    NdisParameterMultiString = 3,
    NdisParameterBinary = 4,
} NDIS_PARAMETER_TYPE;

// Length is a USHORT count of bytes, so one value holds at most 65535. The data lies outside the
// record, behind Buffer.
typedef struct _BINARY_DATA {
    USHORT Length;
    PVOID Buffer;
} BINARY_DATA;

typedef struct _NDIS_CONFIGURATION_PARAMETER {
    // Check this before reading the union. Integer and HexInteger use IntegerData, String and
    // MultiString use StringData, and Binary uses BinaryData; the wrong member would take a number
    // for a length or a pointer.
    NDIS_PARAMETER_TYPE ParameterType;
    union {
        ULONG IntegerData;
        NDIS_STRING StringData;
        BINARY_DATA BinaryData;
    } ParameterData;
} NDIS_CONFIGURATION_PARAMETER, *PNDIS_CONFIGURATION_PARAMETER;

// ---------------------------------------------------------------------------------------------
// Library calls

VOID NTAPI NdisInitializeWrapper(PNDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific1,
                                 PVOID SystemSpecific2, PVOID SystemSpecific3);
// Undoes NdisInitializeWrapper when the driver's start fails after it, for instance because
// NdisMRegisterMiniport returned an error.
VOID NTAPI NdisTerminateWrapper(NDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific);
// Needs the handle from NdisInitializeWrapper, so that call comes first. CharacteristicsLength is
// in bytes and has to match the version bytes in the table.
NDIS_STATUS NTAPI NdisMRegisterMiniport(NDIS_HANDLE NdisWrapperHandle,
                                        PNDIS_MINIPORT_CHARACTERISTICS MiniportCharacteristics,
                                        UINT CharacteristicsLength);
VOID NTAPI NdisMRegisterUnloadHandler(NDIS_HANDLE NdisWrapperHandle, PDRIVER_UNLOAD UnloadHandler);

// Ties the miniport's own context to the adapter handle; NDIS passes that context to the handlers
// from then on. Call it during initialization, before anything that can lead to a handler call.
VOID NTAPI NdisMSetAttributesEx(NDIS_HANDLE MiniportAdapterHandle,
                                NDIS_HANDLE MiniportAdapterContext, UINT CheckForHangTimeInSeconds,
                                ULONG AttributeFlags, NDIS_INTERFACE_TYPE AdapterType);
VOID NTAPI NdisMRegisterAdapterShutdownHandler(NDIS_HANDLE MiniportHandle, PVOID ShutdownContext,
                                               ADAPTER_SHUTDOWN_HANDLER ShutdownHandler);
// Call this before freeing the ShutdownContext, or a later shutdown would run the handler on
// memory that is gone.
VOID NTAPI NdisMDeregisterAdapterShutdownHandler(NDIS_HANDLE MiniportHandle);

// The result comes through Status, as the function returns nothing. Use the handle, and close it,
// only after success.
VOID NTAPI NdisOpenConfiguration(PNDIS_STATUS Status, PNDIS_HANDLE ConfigurationHandle,
                                 NDIS_HANDLE WrapperConfigurationContext);
// Reports the value with its own type, whatever type was asked for; the value stays valid until
// the configuration is closed.
VOID NTAPI NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                                 NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                                 NDIS_PARAMETER_TYPE ParameterType);
// Copy any string or binary data that is to be kept before this call: the parameter record points
// at it but does not own a separate copy for the caller.
VOID NTAPI NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle);

// Keep the length together with the pointer, since NdisFreeMemory asks for both. On failure the
// status is not NDIS_STATUS_SUCCESS, and there is no block to free.
NDIS_STATUS NTAPI NdisAllocateMemoryWithTag(PVOID* VirtualAddress, UINT Length, ULONG Tag);
VOID NTAPI NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);

// MajorFunctions is indexed by the IRP_MJ codes and needs IRP_MJ_MAXIMUM_FUNCTION + 1 entries,
// which is 0x1b + 1 = 28. Requests with no handler have NULL in their slot.
NDIS_STATUS NTAPI NdisMRegisterDevice(NDIS_HANDLE NdisWrapperHandle, PNDIS_STRING DeviceName,
                                      PNDIS_STRING SymbolicName, PDRIVER_DISPATCH MajorFunctions[],
                                      PDEVICE_OBJECT* pDeviceObject, NDIS_HANDLE* NdisDeviceHandle);
// Takes the NdisDeviceHandle from the registration, not the device object that came with it.
NDIS_STATUS NTAPI NdisMDeregisterDevice(NDIS_HANDLE NdisDeviceHandle);

// Indications go to NDIS through the adapter's block. A receive hands one frame to the bound
// protocol, which may read the buffers only during the call.
inline VOID NdisMIndicateStatus(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS GeneralStatus,
                                PVOID StatusBuffer, UINT StatusBufferSize) {
    static_cast<PNDIS_MINIPORT_BLOCK>(MiniportAdapterHandle)
        ->StatusHandler(MiniportAdapterHandle, GeneralStatus, StatusBuffer, StatusBufferSize);
}
// Closes a run of one or more NdisMIndicateStatus calls, so that a protocol can put off its work
// until the last of them.
inline VOID NdisMIndicateStatusComplete(NDIS_HANDLE MiniportAdapterHandle) {
    static_cast<PNDIS_MINIPORT_BLOCK>(MiniportAdapterHandle)
        ->StatusCompleteHandler(MiniportAdapterHandle);
}
inline VOID NdisMEthIndicateReceive(NDIS_HANDLE MiniportAdapterHandle,
                                    NDIS_HANDLE MiniportReceiveContext, PCHAR HeaderBuffer,
                                    UINT HeaderBufferSize, PVOID LookaheadBuffer,
                                    UINT LookaheadBufferSize, UINT PacketSize) {
    PNDIS_MINIPORT_BLOCK block = static_cast<PNDIS_MINIPORT_BLOCK>(MiniportAdapterHandle);
    // HeaderBuffer is passed twice, first as the address, because an Ethernet header starts with
    // the destination address. PacketSize leaves out the header: a 1514-byte frame has a header of
    // 14 and a packet size of 1500. If the lookahead is shorter than that, the protocol has to
    // fetch the rest through TransferDataHandler.
    block->EthRxIndicateHandler(block->EthDB, MiniportReceiveContext, HeaderBuffer, HeaderBuffer,
                                HeaderBufferSize, LookaheadBuffer, LookaheadBufferSize, PacketSize);
}
// Follows one or more receives rather than each one, which lets the protocol do its follow-up work
// once for the whole batch.
inline VOID NdisMEthIndicateReceiveComplete(NDIS_HANDLE MiniportAdapterHandle) {
    PNDIS_MINIPORT_BLOCK block = static_cast<PNDIS_MINIPORT_BLOCK>(MiniportAdapterHandle);
    block->EthRxCompleteHandler(block->EthDB);
}

// The unit is microseconds, so 1 ms is 1000. It blocks the thread and therefore belongs at
// PASSIVE_LEVEL, with no spin lock held.
VOID NTAPI NdisMSleep(ULONG MicrosecondsToSleep);
