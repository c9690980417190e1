// Address services: the routed-mode and DHCP settings, the Internet checksums, and the ARP,
// DHCP and IPv6 neighbour responders that answer the system on the process's behalf.
#pragma once

#include <ndis.h>

struct Adapter;

// Settings. Each operation below is one rewrite, which readers see whole or not at all.
VOID ConfigurePointToPoint(Adapter* adapter, ULONG localIp, ULONG remoteIp);
BOOLEAN ConfigureSubnet(Adapter* adapter, ULONG localIp, ULONG remoteNet, ULONG remoteMask);
VOID BuildRoutedHeaders(Adapter* adapter);
VOID ConfigureDhcpServer(Adapter* adapter, ULONG clientIp, ULONG netmask, ULONG serverIp,
                         ULONG leaseSeconds);
BOOLEAN SetDhcpExtraOptions(Adapter* adapter, const UCHAR* options, ULONG length);
VOID ResetAddressSettings(Adapter* adapter);
VOID ApplyServerMacOverride(Adapter* adapter);

// One consistent copy of the settings, for one frame: the send path and the write path read
// nothing of the settings but through it.
struct AddressSettings {
    UCHAR RoutedMode;
    ULONG RoutedLocalIp;
    ULONG RoutedRemoteNet;
    ULONG RoutedRemoteMask;
    UCHAR RoutedOutboundHeader[14];
    UCHAR RoutedInboundHeaderV4[14];
    UCHAR RoutedInboundHeaderV6[14];
    UCHAR DhcpEnabled;
    ULONG DhcpClientIp;
    ULONG DhcpNetmask;
    ULONG DhcpServerIp;
    UCHAR DhcpAnswerServerArp;
    UCHAR DhcpServerMac[6];
    ULONG DhcpLeaseSeconds;
    // Copied only when asked for (a frame that may be a DHCP request); otherwise the length is 0.
    ULONG DhcpExtraOptionsLength;
    UCHAR DhcpExtraOptions[256];
};
// Copies the settings as one rewrite left them; waits out a rewrite under way.
VOID ReadAddressSettings(Adapter* adapter, AddressSettings* settings, BOOLEAN withDhcpOptions);
// TRUE when neither routed mode nor the DHCP server is on, as one rewrite left them; FALSE also
// while a rewrite is under way (the caller then takes a copy).
BOOLEAN AddressModesOff(Adapter* adapter);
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

// With the settings of the frame (taken with the extra options); the form without them takes
// its own copy.
BOOLEAN HandleDhcpRequest(Adapter* adapter, const AddressSettings* settings,
                          const UCHAR* ethernetHeader, const UCHAR* ipv4Header,
                          const UCHAR* udpHeader, const UCHAR* dhcpMessage, LONG optionsLength);
BOOLEAN HandleDhcpRequest(Adapter* adapter, const UCHAR* ethernetHeader, const UCHAR* ipv4Header,
                          const UCHAR* udpHeader, const UCHAR* dhcpMessage, LONG optionsLength);
// The frame may be a DHCP request to the server: the shape that the filter hands on.
BOOLEAN IsDhcpRequestShape(const UCHAR* frame, ULONG length);
BOOLEAN ValidateDhcpRequest(Adapter* adapter, const AddressSettings* settings, const UCHAR* frame);
// The first option 53's type, or -1; never reads at or past length.
LONG FindDhcpMessageType(const UCHAR* options, LONG length);
VOID SendDhcpReply(Adapter* adapter, const AddressSettings* settings, UCHAR replyType,
                   const UCHAR* request);
VOID BuildDhcpReplyHeaders(Adapter* adapter, const AddressSettings* settings, UCHAR* reply,
                           const UCHAR* request, ULONG optionsLength, UCHAR replyType);
VOID AppendDhcpOption(DhcpReplyBuffer* reply, const UCHAR* bytes, ULONG count);

// IPv6 neighbour solicitations for fe80::8. The frame holds at least 54 bytes; a frame too short
// for what the acceptance reads is refused.
// The remote MAC address comes from the frame's settings; the form without them takes its own.
BOOLEAN AnswerNeighborSolicitation(Adapter* adapter, const AddressSettings* settings,
                                   const UCHAR* frame, ULONG length);
BOOLEAN AnswerNeighborSolicitation(Adapter* adapter, const UCHAR* frame, ULONG length);
