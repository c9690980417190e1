// Address services: the routed-mode and DHCP settings, the Internet checksums, and the ARP,
// DHCP and IPv6 neighbour responders that answer the system on the process's behalf.
#pragma once

#include <ndis.h>

struct Adapter;

// Settings
VOID ConfigurePointToPoint(Adapter* adapter, ULONG localIp, ULONG remoteIp);
BOOLEAN ConfigureSubnet(Adapter* adapter, ULONG localIp, ULONG remoteNet, ULONG remoteMask);
VOID BuildRoutedHeaders(Adapter* adapter);
VOID ConfigureDhcpServer(Adapter* adapter, ULONG clientIp, ULONG netmask, ULONG serverIp,
                         ULONG leaseSeconds);
BOOLEAN SetDhcpExtraOptions(Adapter* adapter, const UCHAR* options, ULONG length);
VOID ResetAddressSettings(Adapter* adapter);
VOID ApplyServerMacOverride(Adapter* adapter);
// MacAddress with byte 2 plus 1 (remote) or plus 2 (default DHCP server), without carry.
VOID DeriveRemoteMac(const UCHAR mac[6], UCHAR remote[6]);
VOID DeriveDefaultDhcpServerMac(const UCHAR mac[6], UCHAR server[6]);

// Checksums: the big-endian value to store; 0 stays 0.
USHORT Ipv4HeaderChecksum(const UCHAR* header);
USHORT UdpChecksum(const UCHAR* datagram, ULONG length, const UCHAR* source,
                   const UCHAR* destination);
USHORT Icmpv6Checksum(const UCHAR* message, const UCHAR* source, const UCHAR* destination);

// ARP: frame of exactly 42 bytes. TRUE when consumed.
BOOLEAN AnswerArpRequest(Adapter* adapter, const UCHAR* frame, ULONG senderIp, ULONG targetNet,
                         ULONG targetMask, const UCHAR replyMac[6]);

// DHCP
constexpr ULONG kDhcpOptionAreaBytes = 256;
struct DhcpReplyBuffer {
    ULONG OptionsLength;
    UCHAR Overflow;
    UCHAR Headers[282];
    UCHAR Options[kDhcpOptionAreaBytes];
};
static_assert(offsetof(DhcpReplyBuffer, Options) == offsetof(DhcpReplyBuffer, Headers) + 282,
              "headers and options form one contiguous frame");

constexpr UCHAR kDhcpDiscover = 1;
constexpr UCHAR kDhcpOffer = 2;
constexpr UCHAR kDhcpRequest = 3;
constexpr UCHAR kDhcpAck = 5;
constexpr UCHAR kDhcpNak = 6;

BOOLEAN HandleDhcpRequest(Adapter* adapter, const UCHAR* ethernetHeader, const UCHAR* ipv4Header,
                          const UCHAR* udpHeader, const UCHAR* dhcpMessage, LONG optionsLength);
BOOLEAN ValidateDhcpRequest(Adapter* adapter, const UCHAR* frame);
// The first option 53's type, or -1; never reads at or past length.
LONG FindDhcpMessageType(const UCHAR* options, LONG length);
VOID SendDhcpReply(Adapter* adapter, UCHAR replyType, const UCHAR* request);
VOID BuildDhcpReplyHeaders(Adapter* adapter, UCHAR* reply, const UCHAR* request,
                           ULONG optionsLength, UCHAR replyType);
VOID AppendDhcpOption(DhcpReplyBuffer* reply, const UCHAR* bytes, ULONG count);

// IPv6 neighbour solicitations for fe80::8. The frame holds at least 54 bytes; a frame too short
// for what the acceptance reads is refused.
BOOLEAN AnswerNeighborSolicitation(Adapter* adapter, const UCHAR* frame, ULONG length);
