// Routed-mode and DHCP server settings: the header templates, the derived MAC addresses, the
// server MAC override and the reset.
//
// The send path and the write path read these fields on other processors while a control code
// or an open or close rewrites them, and take no lock. Every rewrite therefore runs inside one
// write section: SettingsSequence is odd while it lasts, and readers copy what they use and copy
// again when the count moved or was odd (ReadAddressSettings), so that a frame meets either the
// old settings or the new ones. Writers exclude each other with SettingsLock, which no reader
// takes. Within a section the fields are stored with release semantics and read back by readers
// with acquire semantics, so the order below (modes cleared first, set last, the options' length
// 0 while their bytes change) also holds on processors that reorder stores.

#include <ndis.h>

#include "driver/adapter.h"
#include "proto/address_services.h"
#include "proto/wire.h"

namespace {

constexpr ULONG kAllOnesMask = 0xFFFFFFFFu;

// Byte 2 of the MAC address plus delta, modulo 256; no carry into byte 3.
VOID DeriveMacWithByte2Offset(const UCHAR mac[6], UCHAR out[6], UCHAR delta) {
    memcpy(out, mac, kMacLength);
    out[2] = UCHAR(mac[2] + delta);
}

VOID StoreBytes(UCHAR* target, const UCHAR* source, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        WriteUCharRelease(target + i, source[i]);
    }
}
VOID ZeroBytes(UCHAR* target, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        WriteUCharRelease(target + i, 0);
    }
}
VOID LoadBytes(UCHAR* target, const UCHAR* source, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        target[i] = ReadUCharAcquire(source + i);
    }
}

// One rewrite of the settings, from begin to end. Raised to DISPATCH_LEVEL for its short
// length, so that a reader spinning on another processor never waits for a writer that was
// preempted. Explicit calls rather than a guard object: the kernel build has no unwinding.
KIRQL BeginSettingsWrite(Adapter* adapter) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&adapter->SettingsLock);
    InterlockedIncrement(&adapter->SettingsSequence);
    return irql;
}
VOID EndSettingsWrite(Adapter* adapter, KIRQL irql) {
    InterlockedIncrement(&adapter->SettingsSequence);
    KeReleaseSpinLock(&adapter->SettingsLock, irql);
}

VOID ApplyServerMacOverrideLocked(Adapter* adapter) {
    if (ReadUCharNoFence(&adapter->RoutedMode) == 0 ||
        ReadUCharNoFence(&adapter->DhcpEnabled) == 0) {
        return;
    }
    ULONG serverIp = ReadULongNoFence(&adapter->DhcpServerIp);
    ULONG remoteMask = ReadULongNoFence(&adapter->RoutedRemoteMask);
    if ((serverIp & remoteMask) != ReadULongNoFence(&adapter->RoutedRemoteNet)) {
        return;
    }
    // The server now lives on the remote side: the routed ARP check answers for it.
    WriteUCharRelease(&adapter->DhcpAnswerServerArp, 0);
    UCHAR remote[kMacLength];
    LoadBytes(remote, adapter->RoutedOutboundHeader + kEtherDestinationOffset, kMacLength);
    StoreBytes(adapter->DhcpServerMac, remote, kMacLength);
}

VOID BuildRoutedHeadersLocked(Adapter* adapter) {
    UCHAR remote[kMacLength];
    DeriveRemoteMac(adapter->MacAddress, remote);

    UCHAR outbound[kEthernetHeaderLength];
    UCHAR inboundV4[kEthernetHeaderLength];
    UCHAR inboundV6[kEthernetHeaderLength];
    memcpy(outbound + kEtherSourceOffset, adapter->MacAddress, kMacLength);
    memcpy(outbound + kEtherDestinationOffset, remote, kMacLength);
    memcpy(inboundV4 + kEtherSourceOffset, remote, kMacLength);
    memcpy(inboundV4 + kEtherDestinationOffset, adapter->MacAddress, kMacLength);
    StoreBe16(inboundV4 + kEtherTypeOffset, kEtherTypeIpv4);
    StoreBe16(outbound + kEtherTypeOffset, kEtherTypeIpv4);
    memcpy(inboundV6, inboundV4, kEtherTypeOffset);
    StoreBe16(inboundV6 + kEtherTypeOffset, kEtherTypeIpv6);
    StoreBytes(adapter->RoutedOutboundHeader, outbound, kEthernetHeaderLength);
    StoreBytes(adapter->RoutedInboundHeaderV4, inboundV4, kEthernetHeaderLength);
    StoreBytes(adapter->RoutedInboundHeaderV6, inboundV6, kEthernetHeaderLength);

    WriteUCharRelease(&adapter->RoutedMode, 1);
    ApplyServerMacOverrideLocked(adapter);
}

VOID StoreRoutedAddresses(Adapter* adapter, ULONG localIp, ULONG remoteNet, ULONG remoteMask) {
    WriteUCharRelease(&adapter->RoutedMode, 0);
    WriteULongRelease(&adapter->RoutedLocalIp, localIp);
    WriteULongRelease(&adapter->RoutedRemoteNet, remoteNet);
    WriteULongRelease(&adapter->RoutedRemoteMask, remoteMask);
}

}  // namespace

VOID DeriveRemoteMac(const UCHAR mac[6], UCHAR remote[6]) {
    DeriveMacWithByte2Offset(mac, remote, 1);
}

VOID DeriveDefaultDhcpServerMac(const UCHAR mac[6], UCHAR server[6]) {
    DeriveMacWithByte2Offset(mac, server, 2);
}

VOID ApplyServerMacOverride(Adapter* adapter) {
    KIRQL irql = BeginSettingsWrite(adapter);
    ApplyServerMacOverrideLocked(adapter);
    EndSettingsWrite(adapter, irql);
}

VOID BuildRoutedHeaders(Adapter* adapter) {
    KIRQL irql = BeginSettingsWrite(adapter);
    BuildRoutedHeadersLocked(adapter);
    EndSettingsWrite(adapter, irql);
}

VOID ConfigurePointToPoint(Adapter* adapter, ULONG localIp, ULONG remoteIp) {
    KIRQL irql = BeginSettingsWrite(adapter);
    StoreRoutedAddresses(adapter, localIp, remoteIp, kAllOnesMask);
    BuildRoutedHeadersLocked(adapter);
    EndSettingsWrite(adapter, irql);
}

BOOLEAN ConfigureSubnet(Adapter* adapter, ULONG localIp, ULONG remoteNet, ULONG remoteMask) {
    KIRQL irql = BeginSettingsWrite(adapter);
    StoreRoutedAddresses(adapter, localIp, remoteNet, remoteMask);
    // Both values are in network order; AND works on the stored bytes all the same.
    BOOLEAN valid = (remoteNet & remoteMask) == remoteNet;
    if (valid) {
        BuildRoutedHeadersLocked(adapter);
    }
    EndSettingsWrite(adapter, irql);
    return valid;
}

VOID ConfigureDhcpServer(Adapter* adapter, ULONG clientIp, ULONG netmask, ULONG serverIp,
                         ULONG leaseSeconds) {
    KIRQL irql = BeginSettingsWrite(adapter);
    WriteUCharRelease(&adapter->DhcpEnabled, 0);
    WriteUCharRelease(&adapter->DhcpAnswerServerArp, 0);
    WriteULongRelease(&adapter->DhcpExtraOptionsLength, 0);
    WriteULongRelease(&adapter->DhcpClientIp, clientIp);
    WriteULongRelease(&adapter->DhcpNetmask, netmask);
    WriteULongRelease(&adapter->DhcpServerIp, serverIp);
    WriteULongRelease(&adapter->DhcpLeaseSeconds, leaseSeconds);
    UCHAR serverMac[kMacLength];
    DeriveDefaultDhcpServerMac(adapter->MacAddress, serverMac);
    StoreBytes(adapter->DhcpServerMac, serverMac, kMacLength);
    WriteUCharRelease(&adapter->DhcpEnabled, 1);
    WriteUCharRelease(&adapter->DhcpAnswerServerArp, 1);
    ApplyServerMacOverrideLocked(adapter);
    EndSettingsWrite(adapter, irql);
}

BOOLEAN SetDhcpExtraOptions(Adapter* adapter, const UCHAR* options, ULONG length) {
    if (length > kDhcpExtraOptionsCapacity) {
        return FALSE;
    }
    KIRQL irql = BeginSettingsWrite(adapter);
    BOOLEAN enabled = ReadUCharNoFence(&adapter->DhcpEnabled) != 0;
    if (enabled) {
        WriteULongRelease(&adapter->DhcpExtraOptionsLength, 0);
        StoreBytes(adapter->DhcpExtraOptions, options, length);
        WriteULongRelease(&adapter->DhcpExtraOptionsLength, length);
    }
    EndSettingsWrite(adapter, irql);
    return enabled;
}

VOID ResetAddressSettings(Adapter* adapter) {
    KIRQL irql = BeginSettingsWrite(adapter);
    // Modes off first, so that no reader acts on fields half cleared.
    WriteUCharRelease(&adapter->RoutedMode, 0);
    WriteUCharRelease(&adapter->DhcpEnabled, 0);
    WriteUCharRelease(&adapter->DhcpAnswerServerArp, 0);
    WriteULongRelease(&adapter->DhcpExtraOptionsLength, 0);

    WriteULongRelease(&adapter->RoutedLocalIp, 0);
    WriteULongRelease(&adapter->RoutedRemoteNet, 0);
    WriteULongRelease(&adapter->RoutedRemoteMask, 0);
    ZeroBytes(adapter->RoutedOutboundHeader, kEthernetHeaderLength);
    ZeroBytes(adapter->RoutedInboundHeaderV4, kEthernetHeaderLength);
    ZeroBytes(adapter->RoutedInboundHeaderV6, kEthernetHeaderLength);

    WriteULongRelease(&adapter->DhcpClientIp, 0);
    WriteULongRelease(&adapter->DhcpNetmask, 0);
    WriteULongRelease(&adapter->DhcpServerIp, 0);
    WriteULongRelease(&adapter->DhcpLeaseSeconds, 0);
    // Written by the send path as well, outside any section.
    WriteUCharNoFence(&adapter->DhcpDiscoverSeen, 0);
    WriteULongNoFence(&adapter->DhcpBadRequests, 0);
    ZeroBytes(adapter->DhcpServerMac, kMacLength);
    EndSettingsWrite(adapter, irql);
}

BOOLEAN AddressModesOff(Adapter* adapter) {
    LONG before = ReadAcquire(&adapter->SettingsSequence);
    if (before & 1) {
        return FALSE;
    }
    BOOLEAN off =
        ReadUCharAcquire(&adapter->DhcpEnabled) == 0 && ReadUCharAcquire(&adapter->RoutedMode) == 0;
    return off && ReadNoFence(&adapter->SettingsSequence) == before;
}

VOID ReadAddressSettings(Adapter* adapter, AddressSettings* settings, BOOLEAN withDhcpOptions) {
    for (;;) {
        LONG before = ReadAcquire(&adapter->SettingsSequence);
        if (before & 1) {
            continue;  // a rewrite is under way on another processor, at DISPATCH_LEVEL
        }
        settings->RoutedMode = ReadUCharAcquire(&adapter->RoutedMode);
        settings->RoutedLocalIp = ReadULongAcquire(&adapter->RoutedLocalIp);
        settings->RoutedRemoteNet = ReadULongAcquire(&adapter->RoutedRemoteNet);
        settings->RoutedRemoteMask = ReadULongAcquire(&adapter->RoutedRemoteMask);
        LoadBytes(settings->RoutedOutboundHeader, adapter->RoutedOutboundHeader,
                  kEthernetHeaderLength);
        LoadBytes(settings->RoutedInboundHeaderV4, adapter->RoutedInboundHeaderV4,
                  kEthernetHeaderLength);
        LoadBytes(settings->RoutedInboundHeaderV6, adapter->RoutedInboundHeaderV6,
                  kEthernetHeaderLength);
        settings->DhcpEnabled = ReadUCharAcquire(&adapter->DhcpEnabled);
        settings->DhcpClientIp = ReadULongAcquire(&adapter->DhcpClientIp);
        settings->DhcpNetmask = ReadULongAcquire(&adapter->DhcpNetmask);
        settings->DhcpServerIp = ReadULongAcquire(&adapter->DhcpServerIp);
        settings->DhcpAnswerServerArp = ReadUCharAcquire(&adapter->DhcpAnswerServerArp);
        LoadBytes(settings->DhcpServerMac, adapter->DhcpServerMac, kMacLength);
        settings->DhcpLeaseSeconds = ReadULongAcquire(&adapter->DhcpLeaseSeconds);
        ULONG optionsLength = ReadULongAcquire(&adapter->DhcpExtraOptionsLength);
        // A torn length is caught below; the copy stays inside the array all the same.
        if (optionsLength > kDhcpExtraOptionsCapacity) {
            optionsLength = 0;
        }
        settings->DhcpExtraOptionsLength = withDhcpOptions ? optionsLength : 0;
        if (withDhcpOptions) {
            LoadBytes(settings->DhcpExtraOptions, adapter->DhcpExtraOptions, optionsLength);
        }
        if (ReadNoFence(&adapter->SettingsSequence) == before) {
            return;
        }
    }
}
