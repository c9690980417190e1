// The three Internet checksums: fixed vectors, and agreement with an independent RFC 1071 sum over
// many lengths and contents.
#include <gtest/gtest.h>

#include <random>

#include "proto/address_services.h"
#include "tests/support/frames.h"

namespace qev::test {
namespace {

struct UdpVector {
    const char* datagram;
    const char* source;
    const char* destination;
    uint16_t expected;
};

TEST(Checksums, Ipv4HeaderVectors) {
    EXPECT_EQ(Ipv4HeaderChecksum(
                  Hex("45 00 00 73 00 00 40 00 40 11 00 00 C0 A8 00 01 C0 A8 00 C7").data()),
              0xB861);
    EXPECT_EQ(Ipv4HeaderChecksum(Bytes(20, 0).data()), 0xFFFF);
}

TEST(Checksums, UdpVectors) {
    const UdpVector cases[] = {
        // An odd last byte is the high byte of its word: 0100 + 1 + 17, complemented.
        {"01", "0.0.0.0", "0.0.0.0", 0xFEED},
        // The sum folds to FFFF: the result 0 is returned as 0, not as FFFF.
        {"FF EC", "0.0.0.0", "0.0.0.0", 0x0000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagram);
        Bytes d = Hex(c.datagram);
        EXPECT_EQ(
            UdpChecksum(d.data(), ULONG(d.size()), Ip4(c.source).data(), Ip4(c.destination).data()),
            c.expected);
    }
}

TEST(Checksums, Icmpv6OfZeros) {
    Ipv6Address unspecified{};
    EXPECT_EQ(Icmpv6Checksum(Bytes(32, 0).data(), unspecified.data(), unspecified.data()), 0xFFA5);
}

// A block that carries its own checksum sums to FFFF; the routines agree with an independent sum
// for every length, odd and even, and for contents that force carries.
TEST(Checksums, AgreeWithAnIndependentSum) {
    std::mt19937 random(1071);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        bool saturated = round % 4 == 0;  // all FF: maximal carries
        auto fill = [&](Bytes& b) {
            for (auto& x : b) {
                x = saturated ? 0xFF : uint8_t(byte(random));
            }
        };
        Bytes header(20);
        fill(header);
        header[10] = header[11] = 0;
        uint16_t ipv4 = Ipv4HeaderChecksum(header.data());
        EXPECT_EQ(ipv4, InternetChecksum(header.data(), header.size()));
        header[10] = uint8_t(ipv4 >> 8);
        header[11] = uint8_t(ipv4);
        EXPECT_EQ(OnesComplementSum(header.data(), header.size()), 0xFFFF);

        Bytes udp(size_t(1 + round * 3));  // 1 .. 1198 bytes
        fill(udp);
        Ipv4Address src, dst;
        for (auto& x : src)
            x = uint8_t(byte(random));
        for (auto& x : dst)
            x = uint8_t(byte(random));
        uint16_t length = uint16_t(udp.size());
        EXPECT_EQ(UdpChecksum(udp.data(), length, src.data(), dst.data()),
                  InternetChecksum(udp.data(), udp.size(), UdpPseudoHeaderSum(src, dst, length)));

        Bytes icmp(32);
        fill(icmp);
        icmp[2] = icmp[3] = 0;
        Ipv6Address s6, d6;
        for (auto& x : s6)
            x = uint8_t(byte(random));
        for (auto& x : d6)
            x = uint8_t(byte(random));
        uint16_t c6 = Icmpv6Checksum(icmp.data(), s6.data(), d6.data());
        EXPECT_EQ(c6,
                  InternetChecksum(icmp.data(), icmp.size(), Ipv6PseudoHeaderSum(s6, d6, 32, 58)));
        icmp[2] = uint8_t(c6 >> 8);
        icmp[3] = uint8_t(c6);
        EXPECT_TRUE(Icmpv6ChecksumOk(s6, d6, icmp));
    }
}

}  // namespace
}  // namespace qev::test
