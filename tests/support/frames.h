// Frames for tests: builders of the frames a system sends (ARP requests, DHCP DISCOVER and
// REQUEST, IPv6 neighbour solicitations, generic Ethernet/IPv4/UDP) and decoders that check a
// frame is well formed: every length agrees with its header and every checksum verifies.
//
// Written from the protocols themselves, independently of the driver, so that a fault in the
// driver's checksums or layouts cannot hide behind the same fault here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qev::test {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;
using Ipv4Address = std::array<uint8_t, 4>;
using Ipv6Address = std::array<uint8_t, 16>;

inline constexpr Mac kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr uint16_t kEtherIpv4 = 0x0800;
inline constexpr uint16_t kEtherArp = 0x0806;
inline constexpr uint16_t kEtherIpv6 = 0x86DD;

// "a.b.c.d" and textual IPv6 ("fe80::8"); bad text throws std::invalid_argument.
Ipv4Address Ip4(const std::string& text);
Ipv6Address Ip6(const std::string& text);
// The four address bytes as the driver stores them: network order in memory.
uint32_t NetOrder(const Ipv4Address& address);
// "00:ff:12:34:56:78"
Mac MacOf(const std::string& text);
// Bytes from hexadecimal text; spaces, dashes and colons are ignored.
Bytes Hex(const std::string& text);
std::string ToHex(const uint8_t* data, size_t length);
inline std::string ToHex(const Bytes& bytes) {
    return ToHex(bytes.data(), bytes.size());
}

// ----- RFC 1071

// The one's complement sum of 16-bit big-endian words, folded to 16 bits; an odd last byte is
// the high byte of its word. `initial` is added in first (for pseudo-headers).
uint16_t OnesComplementSum(const uint8_t* data, size_t length, uint32_t initial = 0);
// The checksum to store: the complement of the sum.
uint16_t InternetChecksum(const uint8_t* data, size_t length, uint32_t initial = 0);
// The folded sum of the IPv4 pseudo-header of UDP (addresses, protocol 17, UDP length).
uint32_t UdpPseudoHeaderSum(const Ipv4Address& source, const Ipv4Address& destination,
                            uint16_t udpLength);
// The folded sum of the IPv6 pseudo-header (addresses, upper-layer length, next header).
uint32_t Ipv6PseudoHeaderSum(const Ipv6Address& source, const Ipv6Address& destination,
                             uint32_t upperLayerLength, uint8_t nextHeader);

// ----- Builders

Bytes EthernetFrame(const Mac& destination, const Mac& source, uint16_t etherType,
                    const Bytes& payload);

struct Ipv4Header {
    Ipv4Address source{};
    Ipv4Address destination{};
    uint8_t protocol = 17;
    uint8_t ttl = 64;
    uint8_t tos = 0;
    uint16_t identification = 0;
    uint16_t flagsAndFragment = 0;
    std::optional<uint16_t> totalLength;  // default: 20 + payload
    Bytes options;                        // multiple of 4 bytes; raises the header length
};
// A header with a correct checksum, then the payload.
Bytes Ipv4Packet(const Ipv4Header& header, const Bytes& payload);

struct UdpHeader {
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    std::optional<uint16_t> length;  // default: 8 + payload
    bool checksum = true;            // false: stored as 0 (none)
};
// The UDP header (checksum over the pseudo-header of these addresses) and the payload.
Bytes UdpDatagram(const Ipv4Address& source, const Ipv4Address& destination,
                  const UdpHeader& header, const Bytes& payload);
// Ethernet + IPv4 (protocol 17) + UDP.
Bytes UdpFrame(const Mac& destination, const Mac& source, const Ipv4Header& ip,
               const UdpHeader& udp, const Bytes& payload);

struct ArpPacket {
    uint16_t hardwareType = 1;
    uint16_t protocolType = 0x0800;
    uint8_t hardwareLength = 6;
    uint8_t protocolLength = 4;
    uint16_t operation = 1;  // 1 request, 2 reply
    Mac senderMac{};
    Ipv4Address senderIp{};
    Mac targetMac{};
    Ipv4Address targetIp{};
};
// A 42-byte frame.
Bytes ArpFrame(const Mac& destination, const Mac& source, const ArpPacket& arp);
// A broadcast who-has for `target` from (mac, ip): what a system sends.
Bytes ArpRequest(const Mac& mac, const Ipv4Address& senderIp, const Ipv4Address& targetIp);

// One DHCP option: code, length, value.
Bytes DhcpOption(uint8_t code, const Bytes& value);

struct BootpMessage {
    uint8_t op = 1;
    uint8_t htype = 1;
    uint8_t hlen = 6;
    uint8_t hops = 0;
    uint32_t xid = 0;
    uint16_t secs = 0;
    uint16_t flags = 0;
    Ipv4Address ciaddr{};
    Ipv4Address yiaddr{};
    Ipv4Address siaddr{};
    Ipv4Address giaddr{};
    std::array<uint8_t, 16> chaddr{};
    bool magicCookie = true;  // false: four zero bytes instead
    Bytes options;            // taken verbatim, after the cookie
};
// The 240 fixed bytes with the cookie, then the options.
Bytes BootpBytes(const BootpMessage& message);

// What a DHCP client sends: from `clientMac` (also chaddr), 0.0.0.0:68 to 255.255.255.255:67,
// to `destination`, with the given message type option, `extraOptions` and the end option.
struct DhcpClientMessage {
    Mac clientMac{};
    Mac destination = kBroadcastMac;
    uint32_t xid = 0;
    Ipv4Address ciaddr{};
    Ipv4Address ipSource{};
    Ipv4Address ipDestination = {255, 255, 255, 255};
    Bytes extraOptions;  // after option 53, before the end option
    // When larger than the frame would be: pad bytes after the options up to this frame length,
    // inside the message, so that the IPv4 and UDP lengths still agree with the frame.
    size_t frameLength = 0;
};
Bytes DhcpDiscover(const DhcpClientMessage& message);
Bytes DhcpRequest(const DhcpClientMessage& message);
// Any options, verbatim (the end option included only if the caller puts it there).
Bytes DhcpClientFrame(const DhcpClientMessage& message, const Bytes& options);

struct Ipv6Header {
    uint32_t versionClassFlow = 0x60000000;  // version 6, traffic class and flow label
    uint8_t nextHeader = 58;
    uint8_t hopLimit = 255;
    Ipv6Address source{};
    Ipv6Address destination{};
    std::optional<uint16_t> payloadLength;  // default: the payload's size
};
Bytes Ipv6Packet(const Ipv6Header& header, const Bytes& payload);
// An ICMPv6 message with its checksum over the pseudo-header of these addresses; `body` is what
// follows the 4-byte type/code/checksum.
Bytes Icmpv6Message(const Ipv6Address& source, const Ipv6Address& destination, uint8_t type,
                    uint8_t code, const Bytes& body);

struct NeighborSolicitationSpec {
    Mac sourceMac{};
    Mac destinationMac = {0x33, 0x33, 0xFF, 0x00, 0x00, 0x08};
    Ipv6Address source{};
    Ipv6Address destination{};
    Ipv6Address target{};
    uint32_t versionClassFlow = 0x60000000;
    bool sourceLinkLayerOption = true;  // option 1 with sourceMac
    Bytes moreOptions;                  // raw options behind it
};
// Ethernet + IPv6 + ICMPv6 type 135 (86 bytes with the option, 78 without, and the further
// options).
Bytes NeighborSolicitation(const NeighborSolicitationSpec& spec);

// The solicited-node multicast address of an IPv6 address (ff02::1:ffXX:XXXX).
Ipv6Address SolicitedNode(const Ipv6Address& address);

// ----- Decoders: each returns "" when the frame is well formed, else what is wrong.

struct EthernetView {
    Mac destination{};
    Mac source{};
    uint16_t etherType = 0;
    Bytes payload;
};
std::string ParseEthernet(const Bytes& frame, EthernetView* out);

struct Ipv4View {
    uint8_t headerLength = 0;  // bytes
    uint8_t tos = 0;
    uint16_t totalLength = 0;
    uint16_t identification = 0;
    uint16_t flagsAndFragment = 0;
    uint8_t ttl = 0;
    uint8_t protocol = 0;
    uint16_t checksum = 0;
    Ipv4Address source{};
    Ipv4Address destination{};
    Bytes payload;
};
// Version 4, header length 20..60 within the packet, total length equal to the packet's size,
// header checksum correct.
std::string ParseIpv4(const Bytes& packet, Ipv4View* out);

struct UdpView {
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    uint16_t length = 0;
    uint16_t checksum = 0;  // 0: none was given
    Bytes payload;
};
// Length equal to the datagram's size; a non-zero checksum must verify over the pseudo-header.
std::string ParseUdp(const Bytes& datagram, const Ipv4Address& source,
                     const Ipv4Address& destination, UdpView* out);

struct DhcpOptionView {
    uint8_t code = 0;
    Bytes value;
};
struct BootpView {
    uint8_t op = 0, htype = 0, hlen = 0, hops = 0;
    uint32_t xid = 0;
    uint16_t secs = 0, flags = 0;
    Ipv4Address ciaddr{}, yiaddr{}, siaddr{}, giaddr{};
    std::array<uint8_t, 16> chaddr{};
    Bytes sname, file;                    // 64 and 128 bytes
    Bytes optionBytes;                    // everything after the cookie
    std::vector<DhcpOptionView> options;  // pads skipped; the end option not listed
    std::optional<uint8_t> messageType;   // option 53
    const DhcpOptionView* Find(uint8_t code) const;
};
// The magic cookie, options each within the message, an end option, and nothing but pads after.
std::string ParseBootp(const Bytes& message, BootpView* out);

// A whole DHCP frame: Ethernet type 0800, IPv4 with no options, protocol 17, UDP, BOOTP.
struct DhcpFrameView {
    EthernetView ethernet;
    Ipv4View ip;
    UdpView udp;
    BootpView bootp;
};
std::string ParseDhcpFrame(const Bytes& frame, DhcpFrameView* out);

struct ArpView {
    EthernetView ethernet;
    ArpPacket arp;
};
// Type 0806, Ethernet/IPv4 ARP (1, 0800, 6, 4), the 28-byte body; trailing padding is allowed only
// when allowPadding.
std::string ParseArpFrame(const Bytes& frame, ArpView* out, bool allowPadding = false);

struct Ipv6View {
    uint32_t versionClassFlow = 0;
    uint16_t payloadLength = 0;
    uint8_t nextHeader = 0;
    uint8_t hopLimit = 0;
    Ipv6Address source{};
    Ipv6Address destination{};
    Bytes payload;
};
// Version 6 and a payload length equal to the bytes behind the header.
std::string ParseIpv6(const Bytes& packet, Ipv6View* out);

struct NeighborAdvertisementView {
    EthernetView ethernet;
    Ipv6View ip;
    uint8_t type = 0, code = 0;
    uint16_t checksum = 0;
    bool router = false, solicited = false, override_ = false;
    Ipv6Address target{};
    std::optional<Mac> targetLinkLayer;  // option 2
};
// Ethernet type 86DD, IPv6 next header 58, a correct ICMPv6 checksum, type 136 code 0, options
// each of a non-zero length within the message.
std::string ParseNeighborAdvertisement(const Bytes& frame, NeighborAdvertisementView* out);

// The ICMPv6 checksum of `message` verifies over the pseudo-header.
bool Icmpv6ChecksumOk(const Ipv6Address& source, const Ipv6Address& destination,
                      const Bytes& message);

}  // namespace qev::test
