// The test frames' own decoders and builders: a decoder that let a bad frame through would make
// every responder test above it worthless, so each check is shown to catch its fault.
#include <gtest/gtest.h>

#include "tests/support/frames.h"

namespace qev::test {
namespace {

// An OFFER that a correct server sends (the DHCP worked example), known good.
Bytes GoodOffer() {
    // The first 76 bytes run from the Ethernet header to the sixth byte of the client hardware
    // address: 14 Ethernet, 20 IPv4, 8 UDP and 34 BOOTP.
    Bytes f =
        Hex("FF FF FF FF FF FF 00 FF 14 34 56 78 08 00"
            "45 00 01 22 00 00 00 00 10 11 B7 22 C0 A8 32 01 FF FF FF FF"
            "00 43 00 44 01 0E 50 F0"
            "02 01 06 00 11 22 33 44 00 00 00 00 00 00 00 00"
            "C0 A8 32 0A C0 A8 32 01 00 00 00 00 00 FF 12 34 56 78");
    // Zeros the rest of the fixed 236-byte BOOTP part, which starts at 42, so the magic cookie
    // lands at 278 (42 + 236). The fault table below counts on these offsets.
    f.resize(278, 0);
    // The cookie and options add 26 bytes, for a frame of 304. That fits the lengths written
    // above: 0x0122 = 290 = 304 - 14 for IPv4 and 0x010E = 270 = 304 - 34 for UDP.
    for (uint8_t b : Hex("63 82 53 63 35 01 02 36 04 C0 A8 32 01 33 04 00 00 00 78"
                         "01 04 FF FF FF 00 FF")) {
        f.push_back(b);
    }
    return f;
}

// Laid out as 14 bytes of Ethernet, 40 of IPv6 and 32 of ICMPv6, 86 in all. ICMPv6 starts at 54,
// its checksum is at 56, the target address fills 62 to 77 and the link-layer option starts at 78.
Bytes GoodAdvertisement() {
    return Hex(
        "00 FF 12 34 56 78 00 FF 13 34 56 78 86 DD 60 00 00 00 00 20 3A FF"
        "FE 80 00 00 00 00 00 00 00 00 00 00 00 00 00 08"
        "FE 80 00 00 00 00 00 00 02 FF 12 FF FE 34 56 78"
        "88 00 44 BA 60 00 00 00"
        "FE 80 00 00 00 00 00 00 00 00 00 00 00 00 00 08"
        "02 01 00 FF 13 34 56 78");
}

TEST(FramesSupport, TextConversions) {
    EXPECT_EQ(Ip4("192.168.50.1"), (Ipv4Address{192, 168, 50, 1}));
    EXPECT_EQ(Ip6("fe80::2ff:12ff:fe34:5678"),
              (Ipv6Address{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0xFF, 0x12, 0xFF, 0xFE, 0x34, 0x56,
                           0x78}));
    EXPECT_EQ(Ip6("::"), Ipv6Address{});
    // Only the low 24 bits of the address enter the group: 00 00 08 from fe80::8 gives
    // ff02::1:ff00:8.
    EXPECT_EQ(Ip6("ff02::1:ff00:8"), SolicitedNode(Ip6("fe80::8")));
    EXPECT_EQ(MacOf("00:ff:12:34:56:78"), (Mac{0x00, 0xFF, 0x12, 0x34, 0x56, 0x78}));
    // The malformed texts are, in turn, one part too few, a part above 255, nine groups instead of
    // eight and an odd number of hex digits.
    EXPECT_THROW(Ip4("1.2.3"), std::invalid_argument);
    EXPECT_THROW(Ip4("1.2.3.256"), std::invalid_argument);
    EXPECT_THROW(Ip6("1:2:3:4:5:6:7:8:9"), std::invalid_argument);
    EXPECT_THROW(Hex("ABC"), std::invalid_argument);
}

TEST(FramesSupport, GoodFramesDecode) {
    DhcpFrameView dhcp;
    // The parsers return an empty string for an accepted frame. ASSERT stops the test here, so a
    // view left by a failed parse is not examined.
    ASSERT_EQ(ParseDhcpFrame(GoodOffer(), &dhcp), "");
    EXPECT_EQ(dhcp.bootp.messageType, 2);
    EXPECT_EQ(dhcp.bootp.xid, 0x11223344u);
    ASSERT_NE(dhcp.bootp.Find(51), nullptr);
    EXPECT_EQ(dhcp.bootp.Find(51)->value, Hex("00 00 00 78"));

    NeighborAdvertisementView na;
    ASSERT_EQ(ParseNeighborAdvertisement(GoodAdvertisement(), &na), "");
    EXPECT_EQ(na.targetLinkLayer, MacOf("00:FF:13:34:56:78"));

    ArpView arp;
    ASSERT_EQ(
        ParseArpFrame(
            ArpRequest(MacOf("00:FF:12:34:56:78"), Ip4("192.168.7.2"), Ip4("192.168.7.1")), &arp),
        "");
    EXPECT_EQ(arp.arp.operation, 1);
}

struct Corruption {
    const char* name;
    // Counted from the first byte of the Ethernet header, not from the header being damaged.
    size_t offset;
    uint8_t value;
    // Make the checksums agree again, so that the check under test is the one that must catch it.
    bool fixChecksums;
};

// The IPv4 checksum is computed with its own field zeroed, then stored high byte first. A zero UDP
// checksum over IPv4 means that none was sent, so damage in the payload has to be caught by some
// other check.
void FixDhcpChecksums(Bytes& f) {
    f[24] = f[25] = 0;
    uint16_t c = InternetChecksum(&f[14], 20);
    f[24] = uint8_t(c >> 8);
    f[25] = uint8_t(c);
    f[40] = f[41] = 0;  // no UDP checksum
}

// The ICMPv6 checksum also covers a pseudo-header, whose addresses are read from the frame at 22
// and 38. The length comes from the frame's real size and the protocol is fixed at 58, so a
// damaged payload length or next header does not alter the sum.
void FixIcmpv6Checksum(Bytes& f) {
    f[56] = f[57] = 0;
    Ipv6Address source, destination;
    std::copy(f.begin() + 22, f.begin() + 38, source.begin());
    std::copy(f.begin() + 38, f.begin() + 54, destination.begin());
    uint16_t c =
        InternetChecksum(&f[54], f.size() - 54,
                         Ipv6PseudoHeaderSum(source, destination, uint32_t(f.size() - 54), 58));
    f[56] = uint8_t(c >> 8);
    f[57] = uint8_t(c);
}

TEST(FramesSupport, DhcpDecoderCatchesEachFault) {
    // Two worked cases: length 0x30 at 283 makes the option value run from 284 to 332, past the
    // end at 304; zero at 303 turns the end option into padding, so the options stop without an
    // end.
    const Corruption cases[] = {
        {"IPv4 header byte (checksum)", 22, 0x11, false},
        {"IPv4 total length", 17, 0x23, true},
        {"UDP length", 39, 0x0F, true},
        {"UDP payload byte (checksum)", 100, 0x01, false},
        {"UDP checksum", 41, 0xF1, false},
        {"magic cookie", 281, 0x64, true},
        {"option length past the end", 283, 0x30, true},
        {"end option missing", 303, 0x00, true},
        {"IPv4 version", 14, 0x65, true},
        {"IPv4 header length", 14, 0x46, true},
        {"EtherType", 12, 0x86, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes f = GoodOffer();
        f[c.offset] = c.value;
        if (c.fixChecksums) {
            FixDhcpChecksums(f);
        }
        DhcpFrameView view;
        EXPECT_NE(ParseDhcpFrame(f, &view), "");
    }
    // The fix-up alone leaves a good frame.
    Bytes fixed = GoodOffer();
    FixDhcpChecksums(fixed);
    DhcpFrameView view;
    EXPECT_EQ(ParseDhcpFrame(fixed, &view), "");
    // Losing one byte leaves 303, while the IPv4 total length still promises 14 + 290 = 304.
    Bytes truncated = GoodOffer();
    truncated.pop_back();
    EXPECT_NE(ParseDhcpFrame(truncated, &view), "");
}

TEST(FramesSupport, AdvertisementDecoderCatchesEachFault) {
    // An option length counts units of 8 bytes: 2 at offset 79 claims 78 to 94 in a frame of 86,
    // and 0 would never move a reader on to the next option.
    const Corruption cases[] = {
        {"checksum", 57, 0xBB, false},
        {"target byte (checksum)", 77, 0x09, false},
        {"payload length", 19, 0x21, true},
        {"version", 14, 0x40, true},
        {"type", 54, 135, true},
        {"code", 55, 1, true},
        {"option length 0", 79, 0, true},
        {"option longer than the message", 79, 2, true},
        {"next header", 20, 0x11, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes f = GoodAdvertisement();
        f[c.offset] = c.value;
        if (c.fixChecksums) {
            FixIcmpv6Checksum(f);
        }
        NeighborAdvertisementView view;
        EXPECT_NE(ParseNeighborAdvertisement(f, &view), "");
    }
    Bytes fixed = GoodAdvertisement();
    FixIcmpv6Checksum(fixed);
    // Stronger than parsing again: the recomputed checksum must be the 44 BA already in the frame.
    EXPECT_EQ(fixed, GoodAdvertisement());
}

TEST(FramesSupport, ArpDecoderChecksItsShape) {
    Bytes good = ArpRequest(MacOf("00:FF:12:34:56:78"), Ip4("192.168.7.2"), Ip4("192.168.7.1"));
    ArpView view;
    Bytes padded = good;
    // An ARP frame is 42 bytes (14 + 28), and Ethernet pads it to 60. The decoder refuses the
    // padding unless its third argument allows it.
    padded.resize(60, 0);
    EXPECT_NE(ParseArpFrame(padded, &view), "");
    EXPECT_EQ(ParseArpFrame(padded, &view, true), "");
    Bytes wrongLength = good;
    // Byte 18 is the hardware address length, 6 for Ethernet.
    wrongLength[18] = 8;
    EXPECT_NE(ParseArpFrame(wrongLength, &view), "");
}

TEST(FramesSupport, BuildersProduceWhatAClientSends) {
    DhcpClientMessage m;
    m.clientMac = MacOf("00:FF:12:34:56:78");
    m.xid = 0x11223344;
    Bytes discover = DhcpDiscover(m);
    // 278 bytes up to the cookie, 4 of cookie and 4 of options.
    ASSERT_EQ(discover.size(), 286u);
    DhcpFrameView view;
    ASSERT_EQ(ParseDhcpFrame(discover, &view), "");
    EXPECT_EQ(view.ip.totalLength, 272);
    EXPECT_EQ(view.udp.sourcePort, 68);
    EXPECT_EQ(view.udp.destinationPort, 67);
    // A zero here would mean no checksum, and the parse above would then say nothing about the
    // builder's sum.
    EXPECT_NE(view.udp.checksum, 0);
    EXPECT_EQ(view.bootp.messageType, 1);
    EXPECT_EQ(ToHex(view.bootp.optionBytes), "35 01 01 FF");
    EXPECT_EQ(ToHex(Bytes(view.bootp.chaddr.begin(), view.bootp.chaddr.begin() + 6)),
              "00 FF 12 34 56 78");

    m.frameLength = 300;  // padded inside the message: the lengths still agree
    Bytes padded = DhcpDiscover(m);
    ASSERT_EQ(padded.size(), 300u);
    ASSERT_EQ(ParseDhcpFrame(padded, &view), "");
    EXPECT_EQ(view.ip.totalLength, 286);
    EXPECT_EQ(view.bootp.messageType, 1);
    m.frameLength = 0;

    m.extraOptions = DhcpOption(50, {192, 168, 50, 10});
    ASSERT_EQ(ParseDhcpFrame(DhcpRequest(m), &view), "");
    EXPECT_EQ(view.bootp.messageType, 3);
    ASSERT_NE(view.bootp.Find(50), nullptr);

    NeighborSolicitationSpec s;
    s.sourceMac = MacOf("00:FF:12:34:56:78");
    s.source = Ip6("fe80::2ff:12ff:fe34:5678");
    s.destination = Ip6("ff02::1:ff00:8");
    s.target = Ip6("fe80::8");
    Bytes ns = NeighborSolicitation(s);
    // 54 bytes of headers, 24 up to the end of the target address and 8 of source link-layer
    // option.
    ASSERT_EQ(ns.size(), 86u);
    EXPECT_TRUE(Icmpv6ChecksumOk(s.source, s.destination, Bytes(ns.begin() + 54, ns.end())));
    EXPECT_EQ(ns[54], 135);
    Ipv6View ip;
    ASSERT_EQ(ParseIpv6(Bytes(ns.begin() + 14, ns.end()), &ip), "");
    EXPECT_EQ(ip.payloadLength, 32);
}

}  // namespace
}  // namespace qev::test
