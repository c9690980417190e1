/*
 * Builds raw network frames from test descriptions and takes frames apart again, with multi-byte
 * fields in network order. Builders work from the inside out, because a checksum or a default
 * length needs the finished bytes it covers: UDP goes into IPv4, ICMPv6 into IPv6, and the result
 * into Ethernet. Decoders go the other way and stop at the first fault. They return an empty
 * string on success and a description otherwise, in which case the output view may be partly
 * filled. Malformed text and oversized options throw std::invalid_argument instead. The functions
 * share no mutable state.
 */
#include "tests/support/frames.h"

#include <cctype>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace qev::test {

namespace {

// Sizes in bytes, used for the bounds checks in the decoders and for the padding arithmetic in
// DhcpClientFrame.
constexpr size_t kEthernetHeader = 14;
constexpr size_t kIpv4MinimumHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr size_t kArpBody = 28;
constexpr size_t kIpv6Header = 40;
constexpr size_t kBootpFixed = 236;  // before the magic cookie
constexpr uint8_t kCookie[4] = {0x63, 0x82, 0x53, 0x63};

// High byte first whatever the host's byte order: 0x0800 becomes 08 00.
void Put16(Bytes& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
void Put32(Bytes& out, uint32_t v) {
    Put16(out, uint16_t(v >> 16));
    Put16(out, uint16_t(v));
}
template <size_t N>
void PutArray(Bytes& out, const std::array<uint8_t, N>& a) {
    out.insert(out.end(), a.begin(), a.end());
}
void PutBytes(Bytes& out, const Bytes& b) {
    out.insert(out.end(), b.begin(), b.end());
}

// Has no bounds check, like Get32 and GetArray below: the caller must already know that the bytes
// are there. Reading byte by byte also avoids any alignment requirement.
uint16_t Get16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
uint32_t Get32(const uint8_t* p) {
    return uint32_t(Get16(p)) << 16 | Get16(p + 2);
}
template <size_t N>
std::array<uint8_t, N> GetArray(const uint8_t* p) {
    std::array<uint8_t, N> a;
    memcpy(a.data(), p, N);
    return a;
}

// Adds the carries back into the low 16 bits until none are left. One pass is not enough: 0x1FFFF
// gives 0xFFFF + 1 = 0x10000, which needs a second pass to become 1.
uint32_t Fold(uint64_t sum) {
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return uint32_t(sum);
}

// Some callers pass an offset as the actual value and 0 as the expected one, so "option at:
// expected 0, got 12" means that the fault is at offset 12.
std::string Describe(const char* what, size_t expected, size_t actual) {
    std::ostringstream s;
    s << what << ": expected " << expected << ", got " << actual;
    return s.str();
}

// Returns -1 for anything that is not a hexadecimal digit. The cast matters because tolower is
// undefined for a negative char.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = char(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

// ----- Text

Ipv4Address Ip4(const std::string& text) {
    Ipv4Address a{};
    size_t part = 0;
    unsigned value = 0;
    bool digits = false;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            // The digits flag rejects empty parts, as in "1..2.3", and empty text. The part check
            // keeps a fifth part from being written past the array.
            if (!digits || part > 3 || value > 255) {
                throw std::invalid_argument("bad IPv4 address: " + text);
            }
            a[part++] = uint8_t(value);
            value = 0;
            digits = false;
        } else if (std::isdigit(static_cast<unsigned char>(text[i]))) {
            value = value * 10 + unsigned(text[i] - '0');
            digits = true;
            // Checked after each digit, so that a long run of digits cannot overflow the value.
            if (value > 255) {
                throw std::invalid_argument("bad IPv4 address: " + text);
            }
        } else {
            throw std::invalid_argument("bad IPv4 address: " + text);
        }
    }
    if (part != 4) {
        throw std::invalid_argument("bad IPv4 address: " + text);
    }
    return a;
}

// Takes hexadecimal groups with at most one "::". A second "::" leaves an empty group in the tail
// and throws, and so does a dotted IPv4 ending, because a dot is no hexadecimal digit.
Ipv6Address Ip6(const std::string& text) {
    auto groups = [&](const std::string& s) {
        std::vector<uint16_t> out;
        // An empty side of the gap is legal: "::1" has no head. Empty text without a gap gives no
        // groups and fails the count of 8 below.
        if (s.empty()) {
            return out;
        }
        std::stringstream in(s);
        std::string g;
        while (std::getline(in, g, ':')) {
            // Four digits at most keep the value within 16 bits.
            if (g.empty() || g.size() > 4) {
                throw std::invalid_argument("bad IPv6 address: " + text);
            }
            unsigned v = 0;
            for (char c : g) {
                int d = HexDigit(c);
                if (d < 0) {
                    throw std::invalid_argument("bad IPv6 address: " + text);
                }
                v = v * 16 + unsigned(d);
            }
            out.push_back(uint16_t(v));
        }
        // getline yields no empty group after a final colon, so "1:2:" has to be caught
        // separately.
        if (s.back() == ':') {
            throw std::invalid_argument("bad IPv6 address: " + text);
        }
        return out;
    };
    std::vector<uint16_t> head, tail;
    size_t gap = text.find("::");
    if (gap == std::string::npos) {
        head = groups(text);
        if (head.size() != 8) {
            throw std::invalid_argument("bad IPv6 address: " + text);
        }
    } else {
        head = groups(text.substr(0, gap));
        tail = groups(text.substr(gap + 2));
        // At most 7 groups may be written out, so "::" always stands for at least one zero group.
        if (head.size() + tail.size() > 7) {
            throw std::invalid_argument("bad IPv6 address: " + text);
        }
    }
    Ipv6Address a{};
    for (size_t i = 0; i < head.size(); ++i) {
        a[2 * i] = uint8_t(head[i] >> 8);
        a[2 * i + 1] = uint8_t(head[i]);
    }
    for (size_t i = 0; i < tail.size(); ++i) {
        // The tail is aligned to the end of the address. In "ff02::1:ff00:0" its three groups go
        // to bytes 10, 12 and 14, and the gap keeps the zeros from the initialisation.
        size_t at = 16 - 2 * (tail.size() - i);
        a[at] = uint8_t(tail[i] >> 8);
        a[at + 1] = uint8_t(tail[i]);
    }
    return a;
}

uint32_t NetOrder(const Ipv4Address& address) {
    uint32_t v;
    memcpy(&v, address.data(), 4);
    return v;
}

Mac MacOf(const std::string& text) {
    Bytes b = Hex(text);
    // GetArray reads six bytes unchecked, so the length has to be settled first.
    if (b.size() != 6) {
        throw std::invalid_argument("bad MAC address: " + text);
    }
    return GetArray<6>(b.data());
}

// Keeps the first digit of a pair in high, with -1 for none. Separators are skipped wherever they
// stand, even inside a pair: "1 2" gives the single byte 0x12.
Bytes Hex(const std::string& text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '-' || c == ':' || c == '\n') {
            continue;
        }
        int d = HexDigit(c);
        if (d < 0) {
            throw std::invalid_argument("bad hexadecimal text: " + text);
        }
        if (high < 0) {
            high = d;
        } else {
            out.push_back(uint8_t(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0) {
        throw std::invalid_argument("odd number of hexadecimal digits: " + text);
    }
    return out;
}

// Writes upper-case pairs with one space between them, a form that Hex reads back. Zero length
// gives an empty string.
std::string ToHex(const uint8_t* data, size_t length) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < length; ++i) {
        if (i != 0) {
            s += ' ';
        }
        s += kDigits[data[i] >> 4];
        s += kDigits[data[i] & 15];
    }
    return s;
}

// ----- RFC 1071

uint16_t OnesComplementSum(const uint8_t* data, size_t length, uint32_t initial) {
    // The wide sum collects carries, which are folded once at the end. The initial value lets a
    // pseudo-header's sum be carried into the data's.
    uint64_t sum = initial;
    size_t i = 0;
    // Written as i + 1 < length because length - 1 would wrap for empty input.
    for (; i + 1 < length; i += 2) {
        sum += Get16(data + i);
    }
    // An odd last byte counts as the high half of a word: 01 02 03 sums to 0x0102 + 0x0300 =
    // 0x0402.
    if (i < length) {
        sum += uint32_t(data[i]) << 8;
    }
    return uint16_t(Fold(sum));
}

// The checksum field must hold zero while this runs. Once the result is stored there, the sum over
// the same bytes comes to 0xFFFF, which is what the decoders test for.
uint16_t InternetChecksum(const uint8_t* data, size_t length, uint32_t initial) {
    return uint16_t(~OnesComplementSum(data, length, initial));
}

// Gives a partial sum to pass on as the initial value, not a finished checksum. The pseudo-header
// has 12 bytes, an even number, so the datagram's words keep their alignment.
uint32_t UdpPseudoHeaderSum(const Ipv4Address& source, const Ipv4Address& destination,
                            uint16_t udpLength) {
    Bytes pseudo;
    PutArray(pseudo, source);
    PutArray(pseudo, destination);
    pseudo.push_back(0);
    // Protocol number of UDP.
    pseudo.push_back(17);
    Put16(pseudo, udpLength);
    return OnesComplementSum(pseudo.data(), pseudo.size());
}

uint32_t Ipv6PseudoHeaderSum(const Ipv6Address& source, const Ipv6Address& destination,
                             uint32_t upperLayerLength, uint8_t nextHeader) {
    Bytes pseudo;
    PutArray(pseudo, source);
    PutArray(pseudo, destination);
    Put32(pseudo, upperLayerLength);
    // The next header fills the last byte of a 32-bit word, behind three zero bytes.
    pseudo.insert(pseudo.end(), {0, 0, 0, nextHeader});
    return OnesComplementSum(pseudo.data(), pseudo.size());
}

// ----- Builders

Bytes EthernetFrame(const Mac& destination, const Mac& source, uint16_t etherType,
                    const Bytes& payload) {
    // Adds neither padding to a minimum size nor a trailing frame check: the result is exactly 14
    // bytes plus the payload.
    Bytes f;
    PutArray(f, destination);
    PutArray(f, source);
    Put16(f, etherType);
    PutBytes(f, payload);
    return f;
}

Bytes Ipv4Packet(const Ipv4Header& h, const Bytes& payload) {
    // The header length field has 4 bits and counts 4-byte words. Its maximum of 15 means 60
    // bytes, which leaves 40 for options.
    if (h.options.size() % 4 != 0 || h.options.size() > 40) {
        throw std::invalid_argument("IPv4 options must be a multiple of 4 bytes, at most 40");
    }
    size_t headerLength = kIpv4MinimumHeader + h.options.size();
    Bytes p;
    // Version 4 in the high half, the header's word count in the low half: 0x45 without options,
    // 0x46 with 4 bytes of them.
    p.push_back(uint8_t(0x40 | headerLength / 4));
    p.push_back(h.tos);
    // A caller can force a wrong total length here. The computed default wraps if the packet
    // exceeds 65535 bytes.
    Put16(p, h.totalLength.value_or(uint16_t(headerLength + payload.size())));
    Put16(p, h.identification);
    Put16(p, h.flagsAndFragment);
    p.push_back(h.ttl);
    p.push_back(h.protocol);
    // Placeholder for the checksum, filled in at offset 10 once the addresses and options it
    // covers are in place. The payload is not part of it.
    Put16(p, 0);
    PutArray(p, h.source);
    PutArray(p, h.destination);
    PutBytes(p, h.options);
    uint16_t checksum = InternetChecksum(p.data(), headerLength);
    p[10] = uint8_t(checksum >> 8);
    p[11] = uint8_t(checksum);
    PutBytes(p, payload);
    return p;
}

Bytes UdpDatagram(const Ipv4Address& source, const Ipv4Address& destination, const UdpHeader& h,
                  const Bytes& payload) {
    // The same length goes into the header and the pseudo-header, so a forced wrong length still
    // carries a checksum that is consistent with it.
    uint16_t length = h.length.value_or(uint16_t(kUdpHeader + payload.size()));
    Bytes d;
    Put16(d, h.sourcePort);
    Put16(d, h.destinationPort);
    Put16(d, length);
    Put16(d, 0);
    PutBytes(d, payload);
    // Otherwise the field stays 0, which in UDP over IPv4 means that no checksum was computed.
    if (h.checksum) {
        uint16_t c =
            InternetChecksum(d.data(), d.size(), UdpPseudoHeaderSum(source, destination, length));
        if (c == 0) {
            c = 0xFFFF;  // 0 would mean "no checksum"
        }
        d[6] = uint8_t(c >> 8);
        d[7] = uint8_t(c);
    }
    return d;
}

Bytes UdpFrame(const Mac& destination, const Mac& source, const Ipv4Header& ip,
               const UdpHeader& udp, const Bytes& payload) {
    // Works on a copy because the protocol is overridden: whatever the caller set, the packet says
    // UDP. The datagram's checksum uses the same addresses as the header.
    Ipv4Header header = ip;
    header.protocol = 17;
    return EthernetFrame(destination, source, kEtherIpv4,
                         Ipv4Packet(header, UdpDatagram(ip.source, ip.destination, udp, payload)));
}

// Writes the type and length fields as given, without checking them, so odd values can be put on
// the wire. The addresses stay 6 and 4 bytes long regardless, and the unpadded frame has 14 + 28 =
// 42 bytes.
Bytes ArpFrame(const Mac& destination, const Mac& source, const ArpPacket& a) {
    Bytes body;
    Put16(body, a.hardwareType);
    Put16(body, a.protocolType);
    body.push_back(a.hardwareLength);
    body.push_back(a.protocolLength);
    Put16(body, a.operation);
    PutArray(body, a.senderMac);
    PutArray(body, a.senderIp);
    PutArray(body, a.targetMac);
    PutArray(body, a.targetIp);
    return EthernetFrame(destination, source, kEtherArp, body);
}

// Sent to the broadcast address. The operation and the target MAC are not set here and keep the
// defaults of ArpPacket.
Bytes ArpRequest(const Mac& mac, const Ipv4Address& senderIp, const Ipv4Address& targetIp) {
    ArpPacket a;
    a.senderMac = mac;
    a.senderIp = senderIp;
    a.targetIp = targetIp;
    return ArpFrame(kBroadcastMac, mac, a);
}

Bytes DhcpOption(uint8_t code, const Bytes& value) {
    // The length field is a single byte. Code 53 with the value 1, for example, becomes 35 01 01.
    if (value.size() > 255) {
        throw std::invalid_argument("DHCP option value longer than 255 bytes");
    }
    Bytes o{code, uint8_t(value.size())};
    PutBytes(o, value);
    return o;
}

Bytes BootpBytes(const BootpMessage& m) {
    Bytes b;
    b.push_back(m.op);
    b.push_back(m.htype);
    b.push_back(m.hlen);
    b.push_back(m.hops);
    Put32(b, m.xid);
    Put16(b, m.secs);
    Put16(b, m.flags);
    PutArray(b, m.ciaddr);
    PutArray(b, m.yiaddr);
    PutArray(b, m.siaddr);
    PutArray(b, m.giaddr);
    PutArray(b, m.chaddr);
    // The fields so far take 44 bytes; zeros fill the rest up to 236.
    b.resize(kBootpFixed, 0);  // sname and file
    if (m.magicCookie) {
        b.insert(b.end(), std::begin(kCookie), std::end(kCookie));
    } else {
        // Four zero bytes take the cookie's place, so the options still begin at offset 240.
        b.insert(b.end(), 4, 0);
    }
    PutBytes(b, m.options);
    return b;
}

Bytes DhcpClientFrame(const DhcpClientMessage& m, const Bytes& options) {
    BootpMessage bootp;
    bootp.xid = m.xid;
    bootp.ciaddr = m.ciaddr;
    // The hardware address field has 16 bytes, of which the MAC takes the first six.
    memcpy(bootp.chaddr.data(), m.clientMac.data(), 6);
    bootp.options = options;
    constexpr size_t kHeaders = kEthernetHeader + kIpv4MinimumHeader + kUdpHeader + kBootpFixed + 4;
    // The headers add up to 14 + 20 + 8 + 236 + 4 = 282 bytes. For a frame length of 342, the
    // options are extended with zeros to 60 bytes. The padding belongs to the options, so the UDP
    // and IPv4 lengths include it. A message that is already longer is not cut.
    if (m.frameLength > kHeaders + options.size()) {
        bootp.options.resize(m.frameLength - kHeaders, 0);
    }
    Ipv4Header ip;
    ip.source = m.ipSource;
    ip.destination = m.ipDestination;
    ip.ttl = 128;
    UdpHeader udp;
    // DHCP clients send from port 68 to the server's port 67.
    udp.sourcePort = 68;
    udp.destinationPort = 67;
    return UdpFrame(m.destination, m.clientMac, ip, udp, BootpBytes(bootp));
}

namespace {
// The message type comes first and the end option last. Extra bytes must already be encoded as
// options. Zeros added later by DhcpClientFrame land behind the end option, where ParseBootp
// accepts them.
Bytes ClientOptions(uint8_t type, const Bytes& extra) {
    Bytes o = DhcpOption(53, {type});
    PutBytes(o, extra);
    o.push_back(255);
    return o;
}
}  // namespace

Bytes DhcpDiscover(const DhcpClientMessage& m) {
    return DhcpClientFrame(m, ClientOptions(1, m.extraOptions));
}

// Type 3 is a request. A requested address or a server identifier is not added here and has to
// come in through extraOptions.
Bytes DhcpRequest(const DhcpClientMessage& m) {
    return DhcpClientFrame(m, ClientOptions(3, m.extraOptions));
}

Bytes Ipv6Packet(const Ipv6Header& h, const Bytes& payload) {
    Bytes p;
    Put32(p, h.versionClassFlow);
    // Unlike the IPv4 total length, this one leaves out the header. IPv6 has no header checksum to
    // fill in either.
    Put16(p, h.payloadLength.value_or(uint16_t(payload.size())));
    p.push_back(h.nextHeader);
    p.push_back(h.hopLimit);
    PutArray(p, h.source);
    PutArray(p, h.destination);
    PutBytes(p, payload);
    return p;
}

// The checksum covers the pseudo-header too, so both addresses must be the ones in the IPv6 header
// around the message. It is computed while bytes 2 and 3 are zero, with 58, the number of ICMPv6,
// as next header.
Bytes Icmpv6Message(const Ipv6Address& source, const Ipv6Address& destination, uint8_t type,
                    uint8_t code, const Bytes& body) {
    Bytes m{type, code, 0, 0};
    PutBytes(m, body);
    uint16_t c = InternetChecksum(m.data(), m.size(),
                                  Ipv6PseudoHeaderSum(source, destination, uint32_t(m.size()), 58));
    m[2] = uint8_t(c >> 8);
    m[3] = uint8_t(c);
    return m;
}

Bytes NeighborSolicitation(const NeighborSolicitationSpec& s) {
    Bytes body(4, 0);  // reserved
    PutArray(body, s.target);
    if (s.sourceLinkLayerOption) {
        body.push_back(1);  // source link-layer address
        // Option lengths count units of 8 bytes: 2 bytes of type and length plus the 6-byte MAC
        // make one.
        body.push_back(1);
        PutArray(body, s.sourceMac);
    }
    // Appended as they are, so malformed options can be sent as well.
    body.insert(body.end(), s.moreOptions.begin(), s.moreOptions.end());
    Ipv6Header ip;
    ip.versionClassFlow = s.versionClassFlow;
    ip.source = s.source;
    ip.destination = s.destination;
    return EthernetFrame(s.destinationMac, s.sourceMac, kEtherIpv6,
                         Ipv6Packet(ip, Icmpv6Message(s.source, s.destination, 135, 0, body)));
}

// Keeps the last three bytes of the address behind the fixed multicast prefix: fe80::1234:5678
// gives ff02::1:ff34:5678.
Ipv6Address SolicitedNode(const Ipv6Address& address) {
    Ipv6Address a = Ip6("ff02::1:ff00:0");
    a[13] = address[13];
    a[14] = address[14];
    a[15] = address[15];
    return a;
}

// ----- Decoders

std::string ParseEthernet(const Bytes& frame, EthernetView* out) {
    if (frame.size() < kEthernetHeader) {
        return Describe("Ethernet frame shorter than its header", kEthernetHeader, frame.size());
    }
    out->destination = GetArray<6>(frame.data());
    out->source = GetArray<6>(frame.data() + 6);
    out->etherType = Get16(frame.data() + 12);
    // Takes everything behind the header, padding included.
    out->payload.assign(frame.begin() + kEthernetHeader, frame.end());
    return "";
}

std::string ParseIpv4(const Bytes& p, Ipv4View* out) {
    if (p.size() < kIpv4MinimumHeader) {
        return Describe("IPv4 packet shorter than 20 bytes", kIpv4MinimumHeader, p.size());
    }
    if (p[0] >> 4 != 4) {
        return Describe("IPv4 version", 4, p[0] >> 4);
    }
    // The low half of the first byte counts 4-byte words: 0x45 gives 20 bytes.
    out->headerLength = uint8_t((p[0] & 15) * 4);
    // Checked before the checksum, which reads this many bytes. The message names 20 as expected
    // even when the header is too long for the packet.
    if (out->headerLength < kIpv4MinimumHeader || out->headerLength > p.size()) {
        return Describe("IPv4 header length", kIpv4MinimumHeader, out->headerLength);
    }
    out->tos = p[1];
    out->totalLength = Get16(&p[2]);
    out->identification = Get16(&p[4]);
    out->flagsAndFragment = Get16(&p[6]);
    out->ttl = p[8];
    out->protocol = p[9];
    out->checksum = Get16(&p[10]);
    out->source = GetArray<4>(&p[12]);
    out->destination = GetArray<4>(&p[16]);
    // Requires an exact match, so a short packet that was padded in its Ethernet frame is rejected
    // here.
    if (out->totalLength != p.size()) {
        return Describe("IPv4 total length against the packet's bytes", p.size(), out->totalLength);
    }
    // The stored checksum is part of the summed bytes, so an intact header gives 0xFFFF.
    if (OnesComplementSum(p.data(), out->headerLength) != 0xFFFF) {
        return "IPv4 header checksum does not verify: header " + ToHex(p.data(), out->headerLength);
    }
    out->payload.assign(p.begin() + out->headerLength, p.end());
    return "";
}

std::string ParseUdp(const Bytes& d, const Ipv4Address& source, const Ipv4Address& destination,
                     UdpView* out) {
    if (d.size() < kUdpHeader) {
        return Describe("UDP datagram shorter than its header", kUdpHeader, d.size());
    }
    out->sourcePort = Get16(&d[0]);
    out->destinationPort = Get16(&d[2]);
    out->length = Get16(&d[4]);
    out->checksum = Get16(&d[6]);
    if (out->length != d.size()) {
        return Describe("UDP length against the datagram's bytes", d.size(), out->length);
    }
    // A zero checksum means that the sender computed none, and it is accepted. Otherwise the
    // addresses are needed to rebuild the pseudo-header.
    if (out->checksum != 0 &&
        OnesComplementSum(d.data(), d.size(),
                          UdpPseudoHeaderSum(source, destination, out->length)) != 0xFFFF) {
        return "UDP checksum does not verify";
    }
    out->payload.assign(d.begin() + kUdpHeader, d.end());
    return "";
}

// Returns the first match, or null if the code is absent; repeated options are not joined. The
// pointer leads into options and dangles once that vector is refilled.
const DhcpOptionView* BootpView::Find(uint8_t code) const {
    for (const auto& o : options) {
        if (o.code == code) {
            return &o;
        }
    }
    return nullptr;
}

std::string ParseBootp(const Bytes& m, BootpView* out) {
    if (m.size() < kBootpFixed + 4) {
        return Describe("BOOTP message shorter than its fixed part and cookie", kBootpFixed + 4,
                        m.size());
    }
    out->op = m[0];
    out->htype = m[1];
    out->hlen = m[2];
    out->hops = m[3];
    out->xid = Get32(&m[4]);
    out->secs = Get16(&m[8]);
    out->flags = Get16(&m[10]);
    out->ciaddr = GetArray<4>(&m[12]);
    out->yiaddr = GetArray<4>(&m[16]);
    out->siaddr = GetArray<4>(&m[20]);
    out->giaddr = GetArray<4>(&m[24]);
    out->chaddr = GetArray<16>(&m[28]);
    // The server name has 64 bytes from offset 44, the file name 128 bytes from offset 108, which
    // ends at the cookie.
    out->sname.assign(m.begin() + 44, m.begin() + 108);
    out->file.assign(m.begin() + 108, m.begin() + kBootpFixed);
    if (memcmp(&m[kBootpFixed], kCookie, 4) != 0) {
        return "DHCP magic cookie missing: " + ToHex(&m[kBootpFixed], 4);
    }
    out->optionBytes.assign(m.begin() + kBootpFixed + 4, m.end());
    // Cleared so that a reused view does not keep options or a message type from an earlier parse.
    out->options.clear();
    out->messageType.reset();
    const Bytes& o = out->optionBytes;
    size_t p = 0;
    bool ended = false;
    // Traced on 35 01 01 FF 00: the option at 0 moves p to 3, the end option there moves it to 4,
    // and the zero left over passes the check after the loop.
    while (p < o.size()) {
        uint8_t code = o[p];
        // Pad and end are single bytes without a length, so they are handled before the length is
        // read.
        if (code == 0) {
            ++p;
            continue;
        }
        if (code == 255) {
            ended = true;
            ++p;
            break;
        }
        // The first test makes sure that the length byte exists before the second one reads it.
        if (p + 1 >= o.size() || p + 2 + o[p + 1] > o.size()) {
            return Describe("DHCP option runs past the message; option at", 0, p);
        }
        DhcpOptionView v{code, Bytes(o.begin() + long(p) + 2, o.begin() + long(p) + 2 + o[p + 1])};
        if (code == 53) {
            if (v.value.size() != 1) {
                return Describe("DHCP message type option length", 1, v.value.size());
            }
            // If the message type is repeated, the first one counts, in line with Find.
            if (!out->messageType) {
                out->messageType = v.value[0];
            }
        }
        out->options.push_back(std::move(v));
        // The length is read from the raw bytes again because v has been moved away.
        p += 2 + o[p + 1];
    }
    if (!ended) {
        return "DHCP options have no end option";
    }
    for (; p < o.size(); ++p) {
        if (o[p] != 0) {
            return Describe("non-pad byte after the end option at", 0, p);
        }
    }
    return "";
}

// Each step runs only while the error is still empty, so the first fault is the one returned and
// the later layers are left untouched.
std::string ParseDhcpFrame(const Bytes& frame, DhcpFrameView* out) {
    std::string e = ParseEthernet(frame, &out->ethernet);
    if (e.empty() && out->ethernet.etherType != kEtherIpv4) {
        e = Describe("EtherType", kEtherIpv4, out->ethernet.etherType);
    }
    if (e.empty()) {
        e = ParseIpv4(out->ethernet.payload, &out->ip);
    }
    // IPv4 options would be valid, but here a DHCP message must come without them.
    if (e.empty() && out->ip.headerLength != kIpv4MinimumHeader) {
        e = Describe("IPv4 header length of a DHCP message", kIpv4MinimumHeader,
                     out->ip.headerLength);
    }
    if (e.empty() && out->ip.protocol != 17) {
        e = Describe("IPv4 protocol", 17, out->ip.protocol);
    }
    if (e.empty()) {
        e = ParseUdp(out->ip.payload, out->ip.source, out->ip.destination, &out->udp);
    }
    if (e.empty()) {
        e = ParseBootp(out->udp.payload, &out->bootp);
    }
    return e;
}

std::string ParseArpFrame(const Bytes& frame, ArpView* out, bool allowPadding) {
    std::string e = ParseEthernet(frame, &out->ethernet);
    if (!e.empty()) {
        return e;
    }
    if (out->ethernet.etherType != kEtherArp) {
        return Describe("EtherType", kEtherArp, out->ethernet.etherType);
    }
    const Bytes& b = out->ethernet.payload;
    // With allowPadding, extra bytes behind the 28 of the body are accepted without looking at
    // them.
    if (b.size() < kArpBody || (!allowPadding && b.size() != kArpBody)) {
        return Describe("ARP body bytes", kArpBody, b.size());
    }
    ArpPacket& a = out->arp;
    a.hardwareType = Get16(&b[0]);
    a.protocolType = Get16(&b[2]);
    a.hardwareLength = b[4];
    a.protocolLength = b[5];
    a.operation = Get16(&b[6]);
    a.senderMac = GetArray<6>(&b[8]);
    a.senderIp = GetArray<4>(&b[14]);
    a.targetMac = GetArray<6>(&b[18]);
    a.targetIp = GetArray<4>(&b[24]);
    // Checked after the fields are stored, so a caller can still look at them on failure. The
    // operation is not judged, and the six bytes printed hold just these four fields.
    if (a.hardwareType != 1 || a.protocolType != 0x0800 || a.hardwareLength != 6 ||
        a.protocolLength != 4) {
        return "not Ethernet/IPv4 ARP: " + ToHex(b.data(), 6);
    }
    return "";
}

std::string ParseIpv6(const Bytes& p, Ipv6View* out) {
    if (p.size() < kIpv6Header) {
        return Describe("IPv6 packet shorter than its header", kIpv6Header, p.size());
    }
    out->versionClassFlow = Get32(&p[0]);
    // The version is the top 4 bits of the first word; traffic class and flow label share the
    // rest.
    if (out->versionClassFlow >> 28 != 6) {
        return Describe("IPv6 version", 6, out->versionClassFlow >> 28);
    }
    out->payloadLength = Get16(&p[4]);
    out->nextHeader = p[6];
    out->hopLimit = p[7];
    out->source = GetArray<16>(&p[8]);
    out->destination = GetArray<16>(&p[24]);
    // The subtraction cannot wrap, because shorter packets were turned away at the top.
    if (out->payloadLength != p.size() - kIpv6Header) {
        return Describe("IPv6 payload length against the bytes behind the header",
                        p.size() - kIpv6Header, out->payloadLength);
    }
    out->payload.assign(p.begin() + kIpv6Header, p.end());
    return "";
}

// As for the other checksums, the stored value is included in the sum, so a correct message gives
// 0xFFFF.
bool Icmpv6ChecksumOk(const Ipv6Address& source, const Ipv6Address& destination,
                      const Bytes& message) {
    return OnesComplementSum(
               message.data(), message.size(),
               Ipv6PseudoHeaderSum(source, destination, uint32_t(message.size()), 58)) == 0xFFFF;
}

std::string ParseNeighborAdvertisement(const Bytes& frame, NeighborAdvertisementView* out) {
    std::string e = ParseEthernet(frame, &out->ethernet);
    if (e.empty() && out->ethernet.etherType != kEtherIpv6) {
        e = Describe("EtherType", kEtherIpv6, out->ethernet.etherType);
    }
    if (e.empty()) {
        e = ParseIpv6(out->ethernet.payload, &out->ip);
    }
    if (e.empty() && out->ip.nextHeader != 58) {
        e = Describe("IPv6 next header", 58, out->ip.nextHeader);
    }
    if (!e.empty()) {
        return e;
    }
    const Bytes& m = out->ip.payload;
    // 4 bytes of ICMPv6 header, 4 of flags and reserved bits, 16 of target address.
    if (m.size() < 24) {
        return Describe("neighbour advertisement bytes", 24, m.size());
    }
    if (!Icmpv6ChecksumOk(out->ip.source, out->ip.destination, m)) {
        return "ICMPv6 checksum does not verify";
    }
    out->type = m[0];
    out->code = m[1];
    out->checksum = Get16(&m[2]);
    if (out->type != 136 || out->code != 0) {
        return Describe("ICMPv6 type", 136, out->type) + " / " + Describe("code", 0, out->code);
    }
    // The flags are the top three bits: 0x60 means solicited and override, but not router.
    out->router = (m[4] & 0x80) != 0;
    out->solicited = (m[4] & 0x40) != 0;
    out->override_ = (m[4] & 0x20) != 0;
    out->target = GetArray<16>(&m[8]);
    out->targetLinkLayer.reset();
    for (size_t p = 24; p < m.size();) {
        // A zero length would keep p in place and loop for ever. The tests run from left to right,
        // so the length byte is read only once it is known to be there.
        if (p + 2 > m.size() || m[p + 1] == 0 || p + 8 * size_t(m[p + 1]) > m.size()) {
            return Describe("neighbour discovery option malformed at", 0, p);
        }
        // Type 2 is the target link-layer address, and one unit of 8 bytes leaves exactly 6 for
        // the MAC. Other options are skipped, and a repeated one replaces the earlier value.
        if (m[p] == 2 && m[p + 1] == 1) {
            out->targetLinkLayer = GetArray<6>(&m[p + 2]);
        }
        p += 8 * size_t(m[p + 1]);
    }
    return "";
}

}  // namespace qev::test
