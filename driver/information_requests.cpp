// NDIS information requests: queries answered from constants and the adapter record, and the
// few settings that have an effect (lookahead, multicast list, power state).
#include <ndis.h>

#include "device/control_device.h"
#include "driver/adapter.h"
#include "driver/miniport.h"

// Answers NDIS queries about the adapter and applies the settings NDIS sends. A query runs in two
// steps: ChooseAnswer builds the whole answer in a local QueryAnswer, then
// MiniportQueryInformation checks its length and copies it out, so the caller's buffer is written
// only when everything fits. A set goes straight into the adapter record, where later queries, the
// status text and other parts of the driver read it. The multicast list changes under its spin
// lock; the other settings are single unfenced writes. This list is both an answer in itself and
// the measure of QueryAnswer's buffer.
const NDIS_OID SupportedOidList[kSupportedOidCount] = {
    OID_GEN_HARDWARE_STATUS,
    OID_GEN_MEDIA_SUPPORTED,
    OID_GEN_MEDIA_IN_USE,
    OID_GEN_MAXIMUM_LOOKAHEAD,
    OID_GEN_MAC_OPTIONS,
    OID_GEN_LINK_SPEED,
    OID_GEN_TRANSMIT_BLOCK_SIZE,
    OID_GEN_RECEIVE_BLOCK_SIZE,
    OID_GEN_VENDOR_DESCRIPTION,
    OID_GEN_DRIVER_VERSION,
    OID_GEN_XMIT_OK,
    OID_GEN_RCV_OK,
    OID_GEN_XMIT_ERROR,
    OID_GEN_RCV_ERROR,
    OID_802_3_PERMANENT_ADDRESS,
    OID_802_3_CURRENT_ADDRESS,
    OID_GEN_RCV_NO_BUFFER,
    OID_802_3_RCV_ERROR_ALIGNMENT,
    OID_802_3_XMIT_ONE_COLLISION,
    OID_802_3_XMIT_MORE_COLLISIONS,
    OID_802_3_MULTICAST_LIST,
    OID_802_3_MAXIMUM_LIST_SIZE,
    OID_GEN_VENDOR_ID,
    OID_GEN_CURRENT_LOOKAHEAD,
    OID_GEN_CURRENT_PACKET_FILTER,
    OID_GEN_PROTOCOL_OPTIONS,
    OID_GEN_MAXIMUM_TOTAL_SIZE,
    OID_GEN_TRANSMIT_BUFFER_SPACE,
    OID_GEN_RECEIVE_BUFFER_SPACE,
    OID_GEN_MAXIMUM_FRAME_SIZE,
    OID_GEN_VENDOR_DRIVER_VERSION,
    OID_GEN_MAXIMUM_SEND_PACKETS,
    OID_GEN_MEDIA_CONNECT_STATUS,
    OID_GEN_SUPPORTED_LIST,
};

namespace {

constexpr char kVendorDescription[] = "Norvane SSL VPN Adapter";
// 23 characters and the terminating zero, which is part of the answer because the query copies
// sizeof bytes.
static_assert(sizeof(kVendorDescription) == 24);

// Serves two purposes: the fixed answer to four size queries, and the highest lookahead that a set
// may ask for.
constexpr ULONG kMaximumLookahead = 1514;
// 10,000,000 units of 100 bit/s make 1 Gbit/s.
constexpr ULONG kLinkSpeed = 10000000;  // units of 100 bit/s
constexpr ULONG kVendorId = 0x00FFFFFF;
// Reported as the current filter whatever NDIS last set, since MiniportSetInformation does not
// store the value it is given.
constexpr ULONG kPacketFilter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST |
                                NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_BROADCAST |
                                NDIS_PACKET_TYPE_ALL_LOCAL | NDIS_PACKET_TYPE_ALL_FUNCTIONAL;
constexpr ULONG kMacOptions = NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA |
                              NDIS_MAC_OPTION_RECEIVE_SERIALIZED |
                              NDIS_MAC_OPTION_TRANSFERS_NOT_PEND | NDIS_MAC_OPTION_NO_LOOPBACK;
// Major version in the high byte, minor in the low: NDIS 5.0. The type is USHORT because this
// answer is two bytes long, which is why it goes through Raw and not Ulong.
constexpr USHORT kNdisDriverVersion = 0x0500;
// Version 9.10 becomes 0x090A. The minor number has only the low eight bits; one above 255 would
// run into the major number.
constexpr ULONG kVendorDriverVersion = kDriverVersionMajor << 8 | kDriverVersionMinor;
constexpr ULONG kPnpCapabilitiesBytes = 16;
constexpr ULONG kSettingBytes = 4;

// The answer to one query: at most the supported list, the largest of them.
struct QueryAnswer {
    // Any new answer longer than the supported list needs a larger array here, as neither Ulong
    // nor Raw checks the room left.
    UCHAR Bytes[sizeof(SupportedOidList)];
    ULONG Length;

    void Ulong(ULONG value) {
        memcpy(Bytes, &value, sizeof(value));
        Length = sizeof(value);
    }
    void Raw(const void* source, ULONG length) {
        memcpy(Bytes, source, length);
        Length = length;
    }
};

// Fills in the answer and its length without looking at the caller's buffer; the size check
// belongs to MiniportQueryInformation. FALSE means that the OID is unknown and the answer was left
// unset, so it must not be read.
BOOLEAN ChooseAnswer(Adapter* adapter, NDIS_OID oid, QueryAnswer* answer) {
    switch (oid) {
        case OID_GEN_SUPPORTED_LIST:
            answer->Raw(SupportedOidList, sizeof(SupportedOidList));
            break;
        case OID_GEN_HARDWARE_STATUS:
            answer->Ulong(NdisHardwareStatusReady);
            break;
        case OID_GEN_MEDIA_SUPPORTED:
        case OID_GEN_MEDIA_IN_USE:
            answer->Ulong(adapter->Medium);
            break;
        case OID_GEN_MAXIMUM_LOOKAHEAD:
        case OID_GEN_RECEIVE_BUFFER_SPACE:
        case OID_GEN_RECEIVE_BLOCK_SIZE:
        case OID_GEN_MAXIMUM_TOTAL_SIZE:
            answer->Ulong(kMaximumLookahead);
            break;
        case OID_GEN_MAXIMUM_FRAME_SIZE:
        case OID_GEN_TRANSMIT_BUFFER_SPACE:
        case OID_GEN_TRANSMIT_BLOCK_SIZE:
            // These three follow the adapter's Mtu, while the group above stays at 1514 whatever
            // the Mtu is.
            answer->Ulong(adapter->Mtu);
            break;
        case OID_GEN_LINK_SPEED:
            answer->Ulong(kLinkSpeed);
            break;
        case OID_GEN_VENDOR_ID:
            answer->Ulong(kVendorId);
            break;
        case OID_GEN_VENDOR_DESCRIPTION:
            answer->Raw(kVendorDescription, sizeof(kVendorDescription));
            break;
        case OID_GEN_CURRENT_PACKET_FILTER:
            answer->Ulong(kPacketFilter);
            break;
        case OID_GEN_CURRENT_LOOKAHEAD:
            answer->Ulong(ReadULongNoFence(&adapter->Lookahead));
            break;
        case OID_GEN_DRIVER_VERSION:
            answer->Raw(&kNdisDriverVersion, sizeof(kNdisDriverVersion));
            break;
        case OID_GEN_PROTOCOL_OPTIONS:
        case OID_GEN_PHYSICAL_MEDIUM:
        case OID_GEN_RCV_NO_BUFFER:
        case OID_802_3_RCV_ERROR_ALIGNMENT:
        case OID_802_3_XMIT_ONE_COLLISION:
        case OID_802_3_XMIT_MORE_COLLISIONS:
        case OID_PNP_QUERY_POWER:
            // For OID_PNP_QUERY_POWER the successful return is what agrees to the power change;
            // the zero itself carries nothing.
            answer->Ulong(0);
            break;
        case OID_GEN_MAC_OPTIONS:
            answer->Ulong(kMacOptions);
            break;
        case OID_GEN_MEDIA_CONNECT_STATUS:
            // The current media state, not the MediaAlwaysConnected policy that the status text
            // shows.
            answer->Ulong(ReadUCharNoFence(&adapter->MediaConnected) != 0
                              ? NdisMediaStateConnected
                              : NdisMediaStateDisconnected);
            break;
        case OID_GEN_MAXIMUM_SEND_PACKETS:
            answer->Ulong(1);
            break;
        case OID_GEN_VENDOR_DRIVER_VERSION:
            answer->Ulong(kVendorDriverVersion);
            break;
        case OID_GEN_XMIT_OK:
            // The counters grow through CountOne, which is not interlocked, so under concurrent
            // traffic these totals can fall slightly short.
            answer->Ulong(ReadULongNoFence(&adapter->TxOk));
            break;
        case OID_GEN_RCV_OK:
            answer->Ulong(ReadULongNoFence(&adapter->RxOk));
            break;
        case OID_GEN_XMIT_ERROR:
            answer->Ulong(ReadULongNoFence(&adapter->TxErrors));
            break;
        case OID_GEN_RCV_ERROR:
            answer->Ulong(ReadULongNoFence(&adapter->RxErrors));
            break;
        case OID_802_3_PERMANENT_ADDRESS:
        case OID_802_3_CURRENT_ADDRESS:
            answer->Raw(adapter->MacAddress, kMacLength);
            break;
        case OID_802_3_MAXIMUM_LIST_SIZE:
            // Counted in addresses, not bytes: 32 here matches the 192-byte limit in
            // SetMulticastList.
            answer->Ulong(kMulticastListEntries);
            break;
        case OID_PNP_CAPABILITIES:
            // No flags and no wake-up: every minimum wake-up state is "unspecified" (0).
            memset(answer->Bytes, 0, kPnpCapabilitiesBytes);
            answer->Length = kPnpCapabilitiesBytes;
            break;
        default:
            return FALSE;
    }
    return TRUE;
}

// Copies the value out so that the buffer need not be aligned for a ULONG. The caller must first
// have checked that it holds at least four bytes.
ULONG LoadSettingWord(PVOID buffer) {
    ULONG value;
    memcpy(&value, buffer, sizeof(value));
    return value;
}

// Replaces the whole list and never adds to it. Both length checks come before the lock, so a
// refused request leaves the old list and count in place.
NDIS_STATUS SetMulticastList(Adapter* adapter, PVOID buffer, ULONG length, PULONG BytesRead,
                             PULONG BytesNeeded) {
    *BytesNeeded = kMacLength;
    *BytesRead = length;
    // Only whole addresses are taken: 20 bytes leave a remainder of 2 and are refused. The
    // division that sets MulticastCount relies on this.
    if (length % kMacLength != 0) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // 33 addresses are 198 bytes, over the limit of 192.
    if (length > kMulticastListBytes) {
        *BytesNeeded = kMulticastListBytes;
        return NDIS_STATUS_MULTICAST_FULL;
    }
    // List and count change under one hold of the lock, so that a reader taking it never sees the
    // count of one list with the entries of another.
    adapter->MulticastLockIrql = KeAcquireSpinLockRaiseToDpc(&adapter->MulticastLock);
    // Clears the entries beyond the new count as well, so a shorter list leaves no old addresses
    // behind it.
    memset(adapter->MulticastList, 0, kMulticastListBytes);
    // An empty list is valid and clears the filter; the buffer is then not touched at all.
    if (length != 0) {
        memcpy(adapter->MulticastList, buffer, length);
    }
    adapter->MulticastCount = length / kMacLength;
    KeReleaseSpinLock(&adapter->MulticastLock, adapter->MulticastLockIrql);
    return NDIS_STATUS_SUCCESS;
}

UCHAR PowerStateLetter(ULONG state) {
    switch (state) {
        case NdisDeviceStateD0:
            return '0';
        case NdisDeviceStateD1:
            return '1';
        case NdisDeviceStateD2:
            return '2';
        case NdisDeviceStateD3:
            return '3';
        // Takes in "unspecified" (0) as well as values outside the enumeration.
        default:
            return '?';
    }
}

// One value drives two fields: the letter for the status text and the Active flag.
// NdisDeviceStateD0 is 1, so a value of 1 stores '0' and sets Active, while 4 (D3) stores '3' and
// clears it. The two writes are separate, so a reader between them can see the new letter with the
// old flag.
NDIS_STATUS SetPowerState(Adapter* adapter, PVOID buffer, ULONG length, PULONG BytesRead,
                          PULONG BytesNeeded) {
    if (length < kSettingBytes) {
        *BytesRead = 0;
        *BytesNeeded = kSettingBytes;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    ULONG state = LoadSettingWord(buffer);
    WriteUCharNoFence(&adapter->PowerStateChar, PowerStateLetter(state));
    // Signed on purpose: "unspecified" (0) and any negative value count as working.
    WriteUCharNoFence(&adapter->Active, LONG(state) <= LONG(NdisDeviceStateD0) ? 1 : 0);
    *BytesRead = kSettingBytes;
    *BytesNeeded = 0;
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS NTAPI MiniportQueryInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                           PVOID InformationBuffer, ULONG InformationBufferLength,
                                           PULONG BytesWritten, PULONG BytesNeeded) {
    Adapter* adapter = static_cast<Adapter*>(MiniportAdapterContext);
    // Left uninitialised: only the first Length bytes, which ChooseAnswer has written, are copied
    // out.
    QueryAnswer answer;
    if (!ChooseAnswer(adapter, Oid, &answer)) {
        return NDIS_STATUS_INVALID_OID;
    }
    // The caller learns the size to retry with: a 4-byte buffer for the MAC address gets a needed
    // length of 6 and no partial data.
    if (answer.Length > InformationBufferLength) {
        *BytesNeeded = answer.Length;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    memcpy(InformationBuffer, answer.Bytes, answer.Length);
    *BytesWritten = answer.Length;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI MiniportSetInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                         PVOID InformationBuffer, ULONG InformationBufferLength,
                                         PULONG BytesRead, PULONG BytesNeeded) {
    Adapter* adapter = static_cast<Adapter*>(MiniportAdapterContext);
    switch (Oid) {
        case OID_GEN_CURRENT_PACKET_FILTER:
            // Accepted but not kept: the adapter has no hardware filter to program.
            *BytesNeeded = kSettingBytes;
            if (InformationBufferLength < kSettingBytes) {
                return NDIS_STATUS_INVALID_LENGTH;
            }
            *BytesRead = kSettingBytes;
            return NDIS_STATUS_SUCCESS;
        case OID_GEN_CURRENT_LOOKAHEAD: {
            if (InformationBufferLength < kSettingBytes) {
                *BytesNeeded = kSettingBytes;
                return NDIS_STATUS_INVALID_LENGTH;
            }
            ULONG lookahead = LoadSettingWord(InformationBuffer);
            // Zero and anything above 1514 are refused before the write, so the stored lookahead
            // keeps its earlier value.
            if (lookahead == 0 || lookahead > kMaximumLookahead) {
                return NDIS_STATUS_INVALID_DATA;
            }
            WriteULongNoFence(&adapter->Lookahead, lookahead);
            *BytesRead = kSettingBytes;
            return NDIS_STATUS_SUCCESS;
        }
        // Acknowledged without reading the buffer: these settings change nothing in the adapter
        // record.
        case OID_GEN_NETWORK_LAYER_ADDRESSES:
        case OID_GEN_TRANSPORT_HEADER_OFFSET:
        case OID_PNP_ADD_WAKE_UP_PATTERN:
        case OID_PNP_REMOVE_WAKE_UP_PATTERN:
            *BytesRead = 0;
            *BytesNeeded = 0;
            return NDIS_STATUS_SUCCESS;
        case OID_802_3_MULTICAST_LIST:
            return SetMulticastList(adapter, InformationBuffer, InformationBufferLength, BytesRead,
                                    BytesNeeded);
        case OID_PNP_SET_POWER:
            return SetPowerState(adapter, InformationBuffer, InformationBufferLength, BytesRead,
                                 BytesNeeded);
        default:
            *BytesRead = 0;
            *BytesNeeded = 0;
            return NDIS_STATUS_INVALID_OID;
    }
}
