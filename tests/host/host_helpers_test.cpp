// The host's own helpers: option checks, the echo reflector, DHCP option building, capture.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/control_mount.h"
#include "host/ctl_options.h"
#include "host/frame_capture.h"
#include "host/host_options.h"
#include "host/packet_reflector.h"

namespace qevhost {
namespace {

using Bytes = std::vector<uint8_t>;

struct MacCase {
    const char* text;
    bool ok;
    MacBytes bytes;
};

TEST(HostOptions, MacTextsAreCheckedBeforeTheAdapterSeesThem) {
    const MacCase cases[] = {
        {"00:ff:12:34:56:78", true, {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78}},
        {"00-FF-12-34-56-78", true, {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78}},
        {"02.11.22.33.44.55", true, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"00FF12345678", true, {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78}},
        {"00:11:22:33:44", false, {}},        // five bytes
        {"00:11:22:33:44:55:66", false, {}},  // seven
        {"00:11-22:33:44:55", false, {}},     // mixed separators
        {"00 11 22 33 44 55", false, {}},
        {"0:1:2:3:4:5", false, {}},
        {"00:11:22:33:44:5g", false, {}},
        {"", false, {}},
        {"01:00:5e:00:00:01", false, {}},  // multicast
        {"00:00:00:00:00:00", false, {}},
    };
    for (const auto& c : cases) {
        MacBytes mac{};
        std::string error;
        EXPECT_EQ(ParseMacText(c.text, &mac, &error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(mac, c.bytes) << c.text;
        } else {
            EXPECT_NE(error.find("MAC"), std::string::npos) << c.text << ": " << error;
        }
    }
}

TEST(HostOptions, GuidsMustBeBraced) {
    EXPECT_TRUE(IsBracedGuid("{0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D9}"));
    EXPECT_TRUE(IsBracedGuid("{0a1b2c3d-4e5f-a0b1-c2d3-e4f5a6b7c8d9}"));
    for (const char* bad :
         {"0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D9", "{0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D}",
          "{0A1B2C3D4E5F-A0B1-C2D3-E4F5A6B7C8D9}", "{0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8DX}",
          "{0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D9}x", ""}) {
        EXPECT_FALSE(IsBracedGuid(bad)) << bad;
    }
    std::string a = GenerateGuid(), b = GenerateGuid();
    EXPECT_TRUE(IsBracedGuid(a)) << a;
    EXPECT_NE(a, b);
    EXPECT_EQ(a[15], '4') << "a version 4 GUID: " << a;
}

bool Parse(std::vector<std::string> args, HostOptions* options, std::string* error) {
    args.insert(args.begin(), "qevhost");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    return ParseHostOptions(int(argv.size()), argv.data(), options, error);
}

TEST(HostOptions, BadValuesAreRefusedWithTheirReason) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--name", "not-a-guid"}, "GUID"},
        {{"--mac", "00:11:22:33:44"}, "MAC"},
        {{"--mac=01:02:03:04:05:06"}, "multicast"},
        {{"--mtu", "15x"}, "MTU"},
        {{"--processors", "0"}, "processor"},
        {{"--tap", "a-name-far-too-long-for-linux"}, "interface name"},
        {{"--tap"}, "needs a value"},
        {{"--media-always-connected=1"}, "takes no value"},
        {{"--frobnicate"}, "unknown"},
    };
    for (const auto& c : cases) {
        HostOptions options;
        std::string error;
        EXPECT_FALSE(Parse(c.args, &options, &error)) << c.args[0];
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

TEST(HostOptions, ValuesBecomeOptionsAndANameIsGeneratedWhenMissing) {
    HostOptions options;
    std::string error;
    ASSERT_TRUE(Parse({"--mtu", "-5", "--media-always-connected", "--allow-non-admin", "--mac",
                       "00ff12345678", "--tap=qt0", "--dir", "/tmp/x", "--processors", "4"},
                      &options, &error))
        << error;
    EXPECT_EQ(options.mtu, -5);  // the adapter clamps it
    EXPECT_TRUE(options.media_always_connected);
    EXPECT_TRUE(options.allow_non_admin);
    EXPECT_EQ(options.mac, "00ff12345678");
    EXPECT_EQ(options.tap, "qt0");
    EXPECT_EQ(options.dir, "/tmp/x");
    EXPECT_EQ(options.processors, 4u);
    EXPECT_TRUE(options.name_generated);
    EXPECT_TRUE(IsBracedGuid(options.name));
}

// ----- Echo reflector

Bytes Ipv4Echo(uint8_t type, std::array<uint8_t, 4> to = {10, 0, 0, 1}) {
    Bytes p = {0x45, 0,  0,    0,    0x12, 0x34,  0x40,  0,     64,    1,    0,
               0,    10, 0,    0,    2,    to[0], to[1], to[2], to[3], type, 0,
               0,    0,  0xBE, 0xEF, 0,    1,     'p',   'i',   'n',   'g',  '!'};
    p[3] = uint8_t(p.size());
    uint16_t c = InternetChecksum(p.data(), 20);
    p[10] = uint8_t(c >> 8), p[11] = uint8_t(c);
    c = InternetChecksum(p.data() + 20, p.size() - 20);
    p[22] = uint8_t(c >> 8), p[23] = uint8_t(c);
    return p;
}

Bytes Ipv6Echo(uint8_t type, uint8_t destination_first = 0xFE) {
    Bytes p = {0x60, 0, 0, 0, 0, 0, 58, 255};
    Bytes source = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0xFF, 0x12, 0xFF, 0xFE, 0x34, 0x56, 0x78};
    Bytes destination = {destination_first, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8};
    p.insert(p.end(), source.begin(), source.end());
    p.insert(p.end(), destination.begin(), destination.end());
    Bytes icmp = {type, 0, 0, 0, 0x12, 0x34, 0, 7, 1, 2, 3, 4, 5};
    p.insert(p.end(), icmp.begin(), icmp.end());
    p[5] = uint8_t(icmp.size());
    return p;
}

uint16_t Icmpv6Sum(const Bytes& p) {
    uint32_t pseudo = 0;
    for (size_t i = 8; i < 40; i += 2)
        pseudo += uint32_t(p[i]) << 8 | p[i + 1];
    pseudo += uint32_t(p.size() - 40) + 58;
    return InternetChecksum(p.data() + 40, p.size() - 40, pseudo);
}

TEST(PacketReflector, AnswersAnIpv4EchoWithValidChecksums) {
    Bytes request = Ipv4Echo(8);
    Bytes reply;
    ASSERT_TRUE(ReflectEchoRequest(request.data(), request.size(), false, &reply));
    ASSERT_EQ(reply.size(), request.size());
    EXPECT_EQ(reply[20], 0);  // echo reply
    EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 16), Bytes({10, 0, 0, 1}));
    EXPECT_EQ(Bytes(reply.begin() + 16, reply.begin() + 20), Bytes({10, 0, 0, 2}));
    EXPECT_EQ(InternetChecksum(reply.data(), 20), 0) << "IPv4 header checksum";
    EXPECT_EQ(InternetChecksum(reply.data() + 20, reply.size() - 20), 0) << "ICMP checksum";
    EXPECT_EQ(Bytes(reply.begin() + 24, reply.end()), Bytes(request.begin() + 24, request.end()));
}

TEST(PacketReflector, AnswersAnIpv6EchoWithTheChecksumOverThePseudoHeader) {
    Bytes request = Ipv6Echo(128);
    Bytes reply;
    ASSERT_TRUE(ReflectEchoRequest(request.data(), request.size(), false, &reply));
    EXPECT_EQ(reply[40], 129);
    EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 24),
              Bytes(request.begin() + 24, request.begin() + 40));
    EXPECT_EQ(Icmpv6Sum(reply), 0);
}

TEST(PacketReflector, SwapsTheEthernetAddressesOfAFrameAndDropsPadding) {
    Bytes ip = Ipv4Echo(8);
    Bytes frame = {0, 0xFF, 0x13, 0x34, 0x56, 0x78, 0, 0xFF, 0x12, 0x34, 0x56, 0x78, 0x08, 0x00};
    frame.insert(frame.end(), ip.begin(), ip.end());
    frame.resize(60, 0);  // Ethernet minimum
    Bytes reply;
    ASSERT_TRUE(ReflectEchoRequest(frame.data(), frame.size(), true, &reply));
    EXPECT_EQ(reply.size(), 14 + ip.size());
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6),
              Bytes(frame.begin() + 6, frame.begin() + 12));
    EXPECT_EQ(Bytes(reply.begin() + 6, reply.begin() + 12),
              Bytes(frame.begin(), frame.begin() + 6));
    EXPECT_EQ(InternetChecksum(reply.data() + 34, reply.size() - 34), 0);
}

TEST(PacketReflector, LeavesEverythingElseAlone) {
    Bytes reply;
    Bytes echo_reply = Ipv4Echo(0);
    Bytes multicast = Ipv4Echo(8, {224, 0, 0, 1});
    Bytes broadcast = Ipv4Echo(8, {255, 255, 255, 255});
    Bytes truncated = Ipv4Echo(8);
    truncated.pop_back();  // shorter than its total length
    Bytes fragment = Ipv4Echo(8);
    fragment[6] = 0x20;  // more fragments
    Bytes v6_reply = Ipv6Echo(129);
    Bytes v6_multicast = Ipv6Echo(128, 0xFF);
    Bytes udp = Ipv4Echo(8);
    udp[9] = 17;
    for (const Bytes* p : {&echo_reply, &multicast, &broadcast, &truncated, &fragment, &v6_reply,
                           &v6_multicast, &udp}) {
        EXPECT_FALSE(ReflectEchoRequest(p->data(), p->size(), false, &reply));
    }
    Bytes arp(42, 0);
    arp[12] = 0x08, arp[13] = 0x06;
    EXPECT_FALSE(ReflectEchoRequest(arp.data(), arp.size(), true, &reply));
}

// ----- qevctl options

bool ParseCtl(std::vector<std::string> args, CtlCommand* command, std::string* error) {
    args.insert(args.begin(), {"qevctl", "/run/qev/x.qev", "run"});
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    return ParseCtlCommand(int(argv.size()), argv.data(), command, error);
}

TEST(CtlOptions, DhcpSettingsAndOptionsBecomeTheAdaptersBytes) {
    CtlCommand c;
    std::string error;
    ASSERT_TRUE(ParseCtl(
        {"--dhcp", "10.1.0.2,255.255.255.0,10.1.0.1,3600", "--dhcp-router", "10.1.0.1",
         "--dhcp-dns", "10.1.0.53,10.1.0.54", "--dhcp-option", "15:6c616e", "--media", "up"},
        &c, &error))
        << error;
    ASSERT_TRUE(c.run.dhcp);
    EXPECT_EQ(c.run.dhcp->client, (Ipv4{10, 1, 0, 2}));
    EXPECT_EQ(c.run.dhcp->netmask, (Ipv4{255, 255, 255, 0}));
    EXPECT_EQ(c.run.dhcp->lease_seconds, 3600u);
    EXPECT_EQ(c.run.dhcp_options,
              Bytes({3, 4, 10, 1, 0, 1, 6, 8, 10, 1, 0, 53, 10, 1, 0, 54, 15, 3, 'l', 'a', 'n'}));
    EXPECT_EQ(c.run.media_up, true);
}

TEST(CtlOptions, RefusesWhatTheAdapterWouldRefuse) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--dhcp-router", "10.0.0.1"}, "--dhcp"},
        {{"--p2p", "10.0.0.2,10.0.0.1", "--subnet", "10.0.0.2,10.0.1.0,255.255.255.0"}, "not both"},
        {{"--p2p", "10.0.0.2"}, "LOCAL,REMOTE"},
        {{"--dhcp", "10.0.0.2,255.255.255.0,10.0.0.1"}, "LEASE"},
        {{"--dhcp-option", "0:00"}, "CODE:HEX"},
        {{"--dhcp-option", "15:abc"}, "CODE:HEX"},
        {{"--media", "sideways"}, "up or down"},
        {{"--udp-peer", "10.0.0.1"}, "ADDRESS:PORT"},
    };
    for (const auto& c : cases) {
        CtlCommand command;
        std::string error;
        EXPECT_FALSE(ParseCtl(c.args, &command, &error)) << c.args[0];
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    std::vector<std::string> many = {"--dhcp", "10.0.0.2,255.255.255.0,10.0.0.1,60"};
    std::string hex(2 * 200, 'a');
    many.insert(many.end(),
                {"--dhcp-option", "43:" + hex, "--dhcp-option", "44:" + hex.substr(0, 200)});
    CtlCommand command;
    std::string error;
    EXPECT_FALSE(ParseCtl(many, &command, &error));
    EXPECT_NE(error.find("256"), std::string::npos) << error;
}

// ----- Capture

TEST(FrameCapture, RoutedPacketsGetTheAdaptersHeader) {
    const uint8_t mac[6] = {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78};
    uint8_t header[14];
    BuildRoutedOutboundHeader(mac, 0x45, header);
    EXPECT_EQ(Bytes(header, header + 14), Bytes({0x00, 0xFF, 0x13, 0x34, 0x56, 0x78, 0x00, 0xFF,
                                                 0x12, 0x34, 0x56, 0x78, 0x08, 0x00}));
    BuildRoutedOutboundHeader(mac, 0x60, header);
    EXPECT_EQ(header[12], 0x86);
    EXPECT_EQ(header[13], 0xDD);
    const uint8_t wrap[6] = {0x00, 0xFF, 0xFF, 0x34, 0x56, 0x78};
    BuildRoutedOutboundHeader(wrap, 0x45, header);
    EXPECT_EQ(header[2], 0x00);
    EXPECT_EQ(header[3], 0x34) << "no carry into byte 3";
}

TEST(FrameCapture, WritesAnEthernetPcapThatReadsBack) {
    char path[] = "/tmp/qev_capture_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    Bytes frame(60, 0xAB);
    Bytes packet = Ipv4Echo(8);
    uint8_t header[14];
    const uint8_t mac[6] = {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78};
    BuildRoutedOutboundHeader(mac, packet[0], header);
    {
        std::string error;
        auto capture = FrameCapture::Open(path, &error);
        ASSERT_TRUE(capture) << error;
        capture->Record(frame.data(), frame.size());
        capture->Record(header, packet.data(), packet.size());
        EXPECT_EQ(capture->frames(), 2u);
    }
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path, errbuf);
    ASSERT_NE(p, nullptr) << errbuf;
    EXPECT_EQ(pcap_datalink(p), DLT_EN10MB);
    pcap_pkthdr* h;
    const u_char* data;
    ASSERT_EQ(pcap_next_ex(p, &h, &data), 1);
    EXPECT_EQ(Bytes(data, data + h->caplen), frame);
    ASSERT_EQ(pcap_next_ex(p, &h, &data), 1);
    ASSERT_EQ(h->caplen, 14 + packet.size());
    EXPECT_EQ(Bytes(data, data + 14), Bytes(header, header + 14));
    EXPECT_EQ(Bytes(data + 14, data + h->caplen), packet);
    EXPECT_NE(h->ts.tv_sec, 0);
    EXPECT_EQ(pcap_next_ex(p, &h, &data), -2);
    pcap_close(p);
    unlink(path);
}

// Two qevhosts starting on one folder at the same moment: the folder's lock lets only one of
// them on to mount, and it is free again once that one lets go of it.
TEST(ControlMount, AFolderIsLockedForOneStartAtATime) {
    char dir[] = "/tmp/qevtest-lock-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string error;
    bool made = false;
    ASSERT_TRUE(PrepareMountPoint(dir, &made, &error)) << error;
    const int first = LockMountPoint(dir, &error);
    ASSERT_GE(first, 0) << error;
    EXPECT_EQ(LockMountPoint(dir, &error), -1);
    EXPECT_NE(error.find("another qevhost is mounting on it"), std::string::npos) << error;
    close(first);
    const int again = LockMountPoint(dir, &error);
    EXPECT_GE(again, 0) << error;
    if (again >= 0)
        close(again);

    // A folder with something in it is refused before any lock.
    const std::string inside = std::string(dir) + "/sub";
    ASSERT_EQ(mkdir(inside.c_str(), 0755), 0);
    EXPECT_FALSE(PrepareMountPoint(dir, &made, &error));
    EXPECT_NE(error.find("it is not empty"), std::string::npos) << error;
    rmdir(inside.c_str());
    rmdir(dir);
}

}  // namespace
}  // namespace qevhost
