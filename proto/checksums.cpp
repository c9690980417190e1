// Internet checksums (RFC 1071) of the replies the driver builds. The result is the value to store
// big-endian; a result of 0 is returned as 0.

#include <ndis.h>

#include "proto/address_services.h"
#include "proto/wire.h"

namespace {

// The pseudo-header's upper-layer length (32) and next header (58) of a neighbour advertisement.
constexpr ULONG kIcmpv6PseudoHeaderConstant = kNeighborMessageLength + kIpProtocolIcmpv6;

// Words of big-endian byte pairs; an odd last byte is the high byte of a word. The accumulator is
// 64 bits wide, so that no length a caller can pass overflows it.
ULONG64 SumWords(const UCHAR* bytes, ULONG length) {
    ULONG64 sum = 0;
    ULONG i = 0;
    for (; i + 1 < length; i += 2) {
        sum += LoadBe16(bytes + i);
    }
    if (i < length) {
        sum += ULONG64(bytes[i]) << 8;
    }
    return sum;
}

USHORT FoldAndComplement(ULONG64 sum) {
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return USHORT(~sum & 0xFFFF);
}

}  // namespace

USHORT Ipv4HeaderChecksum(const UCHAR* header) {
    return FoldAndComplement(SumWords(header, kIpv4HeaderLength));
}

USHORT UdpChecksum(const UCHAR* datagram, ULONG length, const UCHAR* source,
                   const UCHAR* destination) {
    ULONG64 sum = SumWords(datagram, length);
    sum += SumWords(source, kIpv4AddressLength);
    sum += SumWords(destination, kIpv4AddressLength);
    sum += (length & 0xFFFF) + kIpProtocolUdp;
    return FoldAndComplement(sum);
}

USHORT Icmpv6Checksum(const UCHAR* message, const UCHAR* source, const UCHAR* destination) {
    ULONG64 sum = SumWords(message, kNeighborMessageLength);
    sum += SumWords(source, kIpv6AddressLength);
    sum += SumWords(destination, kIpv6AddressLength);
    sum += kIcmpv6PseudoHeaderConstant;
    return FoldAndComplement(sum);
}
