// Routed-mode and DHCP server settings: the header templates, the derived MAC addresses, the
// server MAC override and the reset.
//
// The send path reads these fields on other processors while a control code rewrites them, with
// no lock. The mode flags are therefore cleared before the fields behind them change and set only
// once everything they guard is in place, and the extra options' length is 0 while their bytes are
// replaced.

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

}  // namespace

VOID DeriveRemoteMac(const UCHAR mac[6], UCHAR remote[6]) {
    DeriveMacWithByte2Offset(mac, remote, 1);
}

VOID DeriveDefaultDhcpServerMac(const UCHAR mac[6], UCHAR server[6]) {
    DeriveMacWithByte2Offset(mac, server, 2);
}

VOID ApplyServerMacOverride(Adapter* adapter) {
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
    WriteUCharNoFence(&adapter->DhcpAnswerServerArp, 0);
    memcpy(adapter->DhcpServerMac, adapter->RoutedOutboundHeader + kEtherDestinationOffset,
           kMacLength);
}

VOID BuildRoutedHeaders(Adapter* adapter) {
    UCHAR remote[kMacLength];
    DeriveRemoteMac(adapter->MacAddress, remote);

    UCHAR* outbound = adapter->RoutedOutboundHeader;
    UCHAR* inboundV4 = adapter->RoutedInboundHeaderV4;
    UCHAR* inboundV6 = adapter->RoutedInboundHeaderV6;

    memcpy(outbound + kEtherSourceOffset, adapter->MacAddress, kMacLength);
    memcpy(outbound + kEtherDestinationOffset, remote, kMacLength);
    memcpy(inboundV4 + kEtherSourceOffset, remote, kMacLength);
    memcpy(inboundV4 + kEtherDestinationOffset, adapter->MacAddress, kMacLength);
    StoreBe16(inboundV4 + kEtherTypeOffset, kEtherTypeIpv4);
    StoreBe16(outbound + kEtherTypeOffset, kEtherTypeIpv4);
    memcpy(inboundV6, inboundV4, kEtherTypeOffset);
    StoreBe16(inboundV6 + kEtherTypeOffset, kEtherTypeIpv6);

    WriteUCharNoFence(&adapter->RoutedMode, 1);
    ApplyServerMacOverride(adapter);
}

VOID ConfigurePointToPoint(Adapter* adapter, ULONG localIp, ULONG remoteIp) {
    WriteUCharNoFence(&adapter->RoutedMode, 0);
    WriteULongNoFence(&adapter->RoutedLocalIp, localIp);
    WriteULongNoFence(&adapter->RoutedRemoteNet, remoteIp);
    WriteULongNoFence(&adapter->RoutedRemoteMask, kAllOnesMask);
    BuildRoutedHeaders(adapter);
}

BOOLEAN ConfigureSubnet(Adapter* adapter, ULONG localIp, ULONG remoteNet, ULONG remoteMask) {
    WriteUCharNoFence(&adapter->RoutedMode, 0);
    WriteULongNoFence(&adapter->RoutedLocalIp, localIp);
    WriteULongNoFence(&adapter->RoutedRemoteNet, remoteNet);
    WriteULongNoFence(&adapter->RoutedRemoteMask, remoteMask);
    // Both values are in network order; AND works on the stored bytes all the same.
    if ((remoteNet & remoteMask) != remoteNet) {
        return FALSE;
    }
    BuildRoutedHeaders(adapter);
    return TRUE;
}

VOID ConfigureDhcpServer(Adapter* adapter, ULONG clientIp, ULONG netmask, ULONG serverIp,
                         ULONG leaseSeconds) {
    WriteUCharNoFence(&adapter->DhcpEnabled, 0);
    WriteUCharNoFence(&adapter->DhcpAnswerServerArp, 0);
    WriteULongNoFence(&adapter->DhcpExtraOptionsLength, 0);
    WriteULongNoFence(&adapter->DhcpClientIp, clientIp);
    WriteULongNoFence(&adapter->DhcpNetmask, netmask);
    WriteULongNoFence(&adapter->DhcpServerIp, serverIp);
    WriteULongNoFence(&adapter->DhcpLeaseSeconds, leaseSeconds);
    DeriveDefaultDhcpServerMac(adapter->MacAddress, adapter->DhcpServerMac);
    WriteUCharNoFence(&adapter->DhcpEnabled, 1);
    WriteUCharNoFence(&adapter->DhcpAnswerServerArp, 1);
    ApplyServerMacOverride(adapter);
}

BOOLEAN SetDhcpExtraOptions(Adapter* adapter, const UCHAR* options, ULONG length) {
    if (length > kDhcpExtraOptionsCapacity || ReadUCharNoFence(&adapter->DhcpEnabled) == 0) {
        return FALSE;
    }
    WriteULongNoFence(&adapter->DhcpExtraOptionsLength, 0);
    if (length != 0) {
        memcpy(adapter->DhcpExtraOptions, options, length);
    }
    WriteULongNoFence(&adapter->DhcpExtraOptionsLength, length);
    return TRUE;
}

VOID ResetAddressSettings(Adapter* adapter) {
    // Modes off first, so that no reader acts on fields half cleared.
    WriteUCharNoFence(&adapter->RoutedMode, 0);
    WriteUCharNoFence(&adapter->DhcpEnabled, 0);
    WriteUCharNoFence(&adapter->DhcpAnswerServerArp, 0);
    WriteULongNoFence(&adapter->DhcpExtraOptionsLength, 0);

    WriteULongNoFence(&adapter->RoutedLocalIp, 0);
    WriteULongNoFence(&adapter->RoutedRemoteNet, 0);
    WriteULongNoFence(&adapter->RoutedRemoteMask, 0);
    memset(adapter->RoutedOutboundHeader, 0, sizeof(adapter->RoutedOutboundHeader));
    memset(adapter->RoutedInboundHeaderV4, 0, sizeof(adapter->RoutedInboundHeaderV4));
    memset(adapter->RoutedInboundHeaderV6, 0, sizeof(adapter->RoutedInboundHeaderV6));

    WriteULongNoFence(&adapter->DhcpClientIp, 0);
    WriteULongNoFence(&adapter->DhcpNetmask, 0);
    WriteULongNoFence(&adapter->DhcpServerIp, 0);
    WriteULongNoFence(&adapter->DhcpLeaseSeconds, 0);
    WriteUCharNoFence(&adapter->DhcpDiscoverSeen, 0);
    WriteULongNoFence(&adapter->DhcpBadRequests, 0);
    memset(adapter->DhcpServerMac, 0, sizeof(adapter->DhcpServerMac));
}
