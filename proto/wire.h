// Byte layouts of the frames the driver looks into and builds: named offsets and big-endian
// loads and stores, so that wire fields are never scattered magic numbers.
#pragma once

#include <ndis.h>

inline USHORT LoadBe16(const UCHAR* p) { return USHORT(p[0] << 8 | p[1]); }
inline ULONG LoadBe32(const UCHAR* p) {
    return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | ULONG(p[3]);
}
inline VOID StoreBe16(UCHAR* p, USHORT v) {
    p[0] = UCHAR(v >> 8);
    p[1] = UCHAR(v);
}
inline VOID StoreBe32(UCHAR* p, ULONG v) {
    p[0] = UCHAR(v >> 24);
    p[1] = UCHAR(v >> 16);
    p[2] = UCHAR(v >> 8);
    p[3] = UCHAR(v);
}
// IPv4 addresses stay in network order as stored: these move the four bytes unchanged.
inline ULONG LoadNet32(const UCHAR* p) {
    ULONG v;
    memcpy(&v, p, sizeof(v));
    return v;
}
inline VOID StoreNet32(UCHAR* p, ULONG v) { memcpy(p, &v, sizeof(v)); }

// Ethernet
constexpr ULONG kEtherDestinationOffset = 0;
constexpr ULONG kEtherSourceOffset = 6;
constexpr ULONG kEtherTypeOffset = 12;
constexpr ULONG kEtherPayloadOffset = 14;
constexpr USHORT kEtherTypeIpv4 = 0x0800;
constexpr USHORT kEtherTypeArp = 0x0806;
constexpr USHORT kEtherTypeIpv6 = 0x86DD;

// IPv4 (20-byte header at 14)
constexpr ULONG kIpv4VersionOffset = 14;
constexpr ULONG kIpv4TotalLengthOffset = 16;
constexpr ULONG kIpv4IdentificationOffset = 18;
constexpr ULONG kIpv4FragmentOffset = 20;
constexpr ULONG kIpv4TtlOffset = 22;
constexpr ULONG kIpv4ProtocolOffset = 23;
constexpr ULONG kIpv4ChecksumOffset = 24;
constexpr ULONG kIpv4SourceOffset = 26;
constexpr ULONG kIpv4DestinationOffset = 30;
constexpr ULONG kIpv4HeaderLength = 20;
constexpr UCHAR kIpv4VersionIhl20 = 0x45;
constexpr UCHAR kIpProtocolUdp = 17;
constexpr USHORT kIpv4FragmentOffsetMask = 0x1FFF;

// UDP behind a 20-byte IPv4 header
constexpr ULONG kUdpSourcePortOffset = 34;
constexpr ULONG kUdpDestinationPortOffset = 36;
constexpr ULONG kUdpLengthOffset = 38;
constexpr ULONG kUdpChecksumOffset = 40;
constexpr ULONG kUdpHeaderLength = 8;

// ARP for IPv4 over Ethernet: a 42-byte frame
constexpr ULONG kArpHardwareTypeOffset = 14;
constexpr ULONG kArpProtocolTypeOffset = 16;
constexpr ULONG kArpHardwareLengthOffset = 18;
constexpr ULONG kArpProtocolLengthOffset = 19;
constexpr ULONG kArpOperationOffset = 20;
constexpr ULONG kArpSenderMacOffset = 22;
constexpr ULONG kArpSenderIpOffset = 28;
constexpr ULONG kArpTargetMacOffset = 32;
constexpr ULONG kArpTargetIpOffset = 38;
constexpr ULONG kArpFrameLength = 42;
constexpr USHORT kArpHardwareEthernet = 1;
constexpr USHORT kArpOperationRequest = 1;
constexpr USHORT kArpOperationReply = 2;

// IPv6 (40-byte header at 14) and ICMPv6 behind it
constexpr ULONG kIpv6VersionOffset = 14;
constexpr ULONG kIpv6PayloadLengthOffset = 18;
constexpr ULONG kIpv6NextHeaderOffset = 20;
constexpr ULONG kIpv6HopLimitOffset = 21;
constexpr ULONG kIpv6SourceOffset = 22;
constexpr ULONG kIpv6DestinationOffset = 38;
constexpr ULONG kIcmpv6Offset = 54;
constexpr ULONG kIcmpv6TypeOffset = 54;
constexpr ULONG kIcmpv6CodeOffset = 55;
constexpr ULONG kIcmpv6ChecksumOffset = 56;
constexpr ULONG kNeighborFlagsOffset = 58;
constexpr ULONG kNeighborTargetOffset = 62;
constexpr ULONG kNeighborOptionOffset = 78;
constexpr ULONG kIpv6AddressLength = 16;
constexpr UCHAR kIpProtocolIcmpv6 = 58;

// BOOTP/DHCP message at 42
constexpr ULONG kDhcpMessageOffset = 42;
constexpr ULONG kDhcpOpOffset = 42;
constexpr ULONG kDhcpHtypeOffset = 43;
constexpr ULONG kDhcpHlenOffset = 44;
constexpr ULONG kDhcpXidOffset = 46;
constexpr ULONG kDhcpCiaddrOffset = 54;
constexpr ULONG kDhcpYiaddrOffset = 58;
constexpr ULONG kDhcpSiaddrOffset = 62;
constexpr ULONG kDhcpChaddrOffset = 70;
constexpr ULONG kDhcpMagicCookieOffset = 278;
constexpr ULONG kDhcpOptionsOffset = 282;  // also the length of every header before the options
constexpr USHORT kDhcpServerPort = 67;
constexpr USHORT kDhcpClientPort = 68;

// Address widths
constexpr ULONG kIpv4AddressLength = 4;

// ARP fields of IPv4 over Ethernet
constexpr UCHAR kArpHardwareLengthEthernet = 6;
constexpr UCHAR kArpProtocolLengthIpv4 = 4;

// ICMPv6 neighbour discovery behind a bare 40-byte IPv6 header
constexpr UCHAR kIcmpv6NeighborSolicitation = 135;
constexpr UCHAR kIcmpv6NeighborAdvertisement = 136;
constexpr ULONG kNeighborOptionLengthOffset = 79;
constexpr ULONG kNeighborOptionAddressOffset = 80;
constexpr ULONG kNeighborMessageLength = 32;        // advertisement with one link-layer option
constexpr ULONG kNeighborAdvertisementLength = 86;  // the whole frame
constexpr ULONG kNeighborSolicitationMinimum = 78;  // through the end of the target address
constexpr UCHAR kNeighborFlagsSolicitedOverride = 0x60;
constexpr UCHAR kNeighborFlagsOverride = 0x20;
constexpr UCHAR kNdOptionSourceLinkLayerAddress = 1;
constexpr UCHAR kNdOptionTargetLinkLayerAddress = 2;
constexpr ULONG kNdOptionUnitBytes = 8;  // an option's length counts in these
constexpr UCHAR kIpv6HopLimitNeighborDiscovery = 255;
constexpr UCHAR kIpv6Version = 6;  // the high nibble of byte 14

// More of the BOOTP/DHCP message
constexpr ULONG kDhcpHopsOffset = 45;
constexpr ULONG kDhcpSecsOffset = 50;
constexpr ULONG kDhcpFlagsOffset = 52;
constexpr ULONG kDhcpGiaddrOffset = 66;
constexpr ULONG kDhcpSnameOffset = 86;
constexpr ULONG kDhcpFileOffset = 150;
constexpr ULONG kDhcpMagicCookie = 0x63825363;
constexpr UCHAR kBootRequest = 1;
constexpr UCHAR kBootReply = 2;
constexpr UCHAR kBootHardwareEthernet = 1;
// IPv4 total length and UDP length of a message with n option bytes: n plus these.
constexpr ULONG kDhcpIpv4LengthBeforeOptions = kDhcpOptionsOffset - kEtherPayloadOffset;  // 268
constexpr ULONG kDhcpUdpLengthBeforeOptions = kDhcpOptionsOffset - kUdpSourcePortOffset;  // 248
constexpr UCHAR kDhcpOptionPad = 0;
constexpr UCHAR kDhcpOptionSubnetMask = 1;
constexpr UCHAR kDhcpOptionLeaseTime = 51;
constexpr UCHAR kDhcpOptionMessageType = 53;
constexpr UCHAR kDhcpOptionServerIdentifier = 54;
constexpr UCHAR kDhcpOptionEnd = 255;
