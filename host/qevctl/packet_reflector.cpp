/*
 * Builds an echo reply by editing a copy of the request, so the caller's packet is never changed
 * and *reply is written only on success. ReflectEchoRequest finds the IP version from the
 * EtherType or the first nibble, and ReflectIpv4 or ReflectIpv6 then checks the lengths before
 * touching a byte. The copy is finally cut to the length the IP header states.
 */
#include "host/qevctl/packet_reflector.h"

#include <algorithm>
#include <cstring>

namespace qevhost {
namespace {

// Adds big-endian words without folding the carries; an odd last byte counts as the high half of a
// word, so only the last piece of a chained sum may have odd length.
uint32_t Sum16(const uint8_t* data, size_t length, uint32_t sum) {
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += uint32_t(data[i]) << 8 | data[i + 1];
    if (length & 1)
        sum += uint32_t(data[length - 1]) << 8;
    return sum;
}

uint16_t Load16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
void Store16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

template <size_t N>
void SwapBytes(uint8_t* a, uint8_t* b) {
    uint8_t t[N];
    std::memcpy(t, a, N);
    std::memcpy(a, b, N);
    std::memcpy(b, t, N);
}

bool ReflectIpv4(uint8_t* ip, size_t length) {
    if (length < 20)
        return false;
    size_t header = size_t(ip[0] & 0x0F) * 4;
    size_t total = Load16(ip + 2);
    if (header < 20 || total < header + 8 || total > length)
        return false;
    // The mask covers the more-fragments bit and the offset but not don't-fragment, so packets
    // with that bit set are still answered.
    if (ip[9] != 1 || (Load16(ip + 6) & 0x3FFF) != 0)
        return false;  // ICMP, not a fragment
    if (ip[16] >= 224 || (ip[16] == 0 && ip[17] == 0 && ip[18] == 0 && ip[19] == 0))
        return false;  // multicast, broadcast, or no address to answer from
    uint8_t* icmp = ip + header;
    if (icmp[0] != 8 || icmp[1] != 0)
        return false;
    SwapBytes<4>(ip + 12, ip + 16);
    ip[8] = 64;
    // The field lies inside the summed bytes, so it must be zero first.
    Store16(ip + 10, 0);
    Store16(ip + 10, InternetChecksum(ip, header));
    icmp[0] = 0;
    Store16(icmp + 2, 0);
    Store16(icmp + 2, InternetChecksum(icmp, total - header));
    return true;
}

bool ReflectIpv6(uint8_t* ip, size_t length) {
    if (length < 40 + 8)
        return false;
    size_t payload = Load16(ip + 4);
    if (ip[6] != 58 || payload < 8 || 40 + payload > length)
        return false;
    if (ip[24] == 0xFF)
        return false;  // multicast destination
    uint8_t* icmp = ip + 40;
    if (icmp[0] != 128 || icmp[1] != 0)
        return false;
    SwapBytes<16>(ip + 8, ip + 24);
    ip[7] = 64;
    icmp[0] = 129;
    Store16(icmp + 2, 0);
    // ICMPv6 also sums a pseudo-header: both addresses, the payload length and next header 58.
    uint32_t pseudo = Sum16(ip + 8, 32, 0);
    pseudo += uint32_t(payload >> 16) + uint32_t(payload & 0xFFFF) + 58;
    Store16(icmp + 2, InternetChecksum(icmp, payload, pseudo));
    return true;
}

}  // namespace

uint16_t InternetChecksum(const uint8_t* data, size_t length, uint32_t sum) {
    uint64_t s = Sum16(data, length, sum);
    // One fold can carry again: 0x1FFFF gives 0x10000, then 1, and the result is 0xFFFE.
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return uint16_t(~s);
}

bool ReflectEchoRequest(const uint8_t* packet, size_t length, bool ethernet,
                        std::vector<uint8_t>* reply) {
    size_t offset = 0;
    int version;
    if (ethernet) {
        if (length < 14)
            return false;
        uint16_t type = Load16(packet + 12);
        if (type == 0x0800) {
            version = 4;
        } else if (type == 0x86DD) {
            version = 6;
        } else {
            return false;
        }
        offset = 14;
    } else {
        if (length < 1)
            return false;
        version = packet[0] >> 4;
    }
    if (length <= offset || (packet[offset] >> 4) != version)
        return false;
    std::vector<uint8_t> out(packet, packet + length);
    uint8_t* ip = out.data() + offset;
    size_t ip_length = length - offset;
    bool ok =
        version == 4 ? ReflectIpv4(ip, ip_length) : version == 6 && ReflectIpv6(ip, ip_length);
    if (!ok)
        return false;
    // Drops link padding: a 60-byte frame whose IPv4 total is 28 becomes 14 + 28 = 42 bytes.
    if (version == 4) {
        out.resize(offset + Load16(ip + 2));
    } else {
        out.resize(offset + 40 + Load16(ip + 4));
    }
    if (ethernet)
        SwapBytes<6>(out.data(), out.data() + 6);
    *reply = std::move(out);
    return true;
}

}  // namespace qevhost
