// The host's own helpers: option checks, the echo reflector, DHCP option building, capture.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/qevctl/options.h"
#include "host/qevctl/packet_reflector.h"
#include "host/qevctl/status_fields.h"
#include "host/qevhost/control_mount.h"
#include "host/qevhost/frame_capture.h"
#include "host/qevhost/options.h"

namespace qevhost {
namespace {

using Bytes = std::vector<uint8_t>;

// Checks the helpers of qevhost and qevctl by calling them in the test process, with no adapter
// and no running host. Command lines go through small wrappers that build an argv, and tables pair
// bad input with a piece of the expected message. Hand-built echo packets are passed to the
// reflector and checked by summing the reply again, and one also serves as the routed packet in
// the capture test. The status, capture and mount tests then use fixed texts and temporary files,
// and the capture and mount tests remove what they made at their end.
struct MacCase {
    const char* text;
    bool ok;
    MacBytes bytes;
};

// The parser takes colons, dashes, dots or no separator, but only one style in a text and two
// digits for a byte. Well-formed addresses are still refused when they are multicast (lowest bit
// of the first byte set, as in 01) or all zeros.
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
        // A fresh value for each case keeps bytes from an earlier success from passing as this
        // one's result.
        MacBytes mac{};
        std::string error;
        EXPECT_EQ(ParseMacText(c.text, &mac, &error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(mac, c.bytes) << c.text;
        } else {
            // Malformed, multicast and zero addresses share this check, so each of their messages
            // must contain the word MAC.
            EXPECT_NE(error.find("MAC"), std::string::npos) << c.text << ": " << error;
        }
    }
}

TEST(HostOptions, GuidsMustBeBraced) {
    EXPECT_TRUE(IsBracedGuid("{0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D9}"));
    EXPECT_TRUE(IsBracedGuid("{0a1b2c3d-4e5f-a0b1-c2d3-e4f5a6b7c8d9}"));
    // In order: no braces, a digit short in the last group, a missing dash, a letter that is not
    // hexadecimal, text after the closing brace, and nothing at all.
    for (const char* bad :
         {"0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D9", "{0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D}",
          "{0A1B2C3D4E5F-A0B1-C2D3-E4F5A6B7C8D9}", "{0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8DX}",
          "{0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D9}x", ""}) {
        EXPECT_FALSE(IsBracedGuid(bad)) << bad;
    }
    std::string a = GenerateGuid(), b = GenerateGuid();
    EXPECT_TRUE(IsBracedGuid(a)) << a;
    EXPECT_NE(a, b);
    // Index 15 is the first digit of the third group: the brace is at 0, eight digits at 1 to 8, a
    // dash at 9, four digits at 10 to 13 and a dash at 14. That digit holds the version.
    EXPECT_EQ(a[15], '4') << "a version 4 GUID: " << a;
}

// Puts a program name in front, as main would get it, and passes writable pointers into args. The
// vector is taken by value, so those pointers stay good for the whole call and the caller's list
// is not changed.
ParseResult Parse(std::vector<std::string> args, HostOptions* options) {
    args.insert(args.begin(), "qevhost");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    return ParseHostOptions(int(argv.size()), argv.data(), options);
}

// A command line and a piece of the message it must produce. Both the qevhost and the qevctl
// refusal tables use it, each with its own parser.
struct Refusal {
    std::vector<std::string> args;
    const char* says;
};

TEST(HostOptions, BadValuesAreRefusedWithTheirReason) {
    // The two long MTU values fail differently inside: 99999999999 fits in 64 bits but is above
    // the limit, while the 23-digit one does not fit in 64 bits at all; both must give the range
    // message. Note also that -1 after --mtu is taken as its value, whereas --mtu after --tap
    // means the value is missing.
    const Refusal cases[] = {
        {{"--name", "not-a-guid"}, "GUID"},
        {{"--mac", "00:11:22:33:44"}, "MAC"},
        {{"--mac=01:02:03:04:05:06"}, "multicast"},
        {{"--mtu", "15x"}, "--mtu: 15x is not a whole number (give 576 to 2147483647)"},
        {{"--mtu", "0"}, "--mtu: 0 is outside the range 576 to 2147483647"},
        {{"--mtu=-1"}, "--mtu: -1 is outside the range 576 to 2147483647"},
        {{"--mtu", "-1"}, "--mtu: -1 is outside the range 576 to 2147483647"},
        {{"--mtu", "575"}, "outside the range 576 to"},
        {{"--mtu", "99999999999"}, "--mtu: 99999999999 is outside the range 576 to 2147483647"},
        {{"--mtu", "99999999999999999999999"}, "is outside the range 576 to 2147483647"},
        {{"--processors", "0"}, "--processors: 0 is outside the range 1 to 64"},
        {{"--processors", "65"}, "1 to 64"},
        {{"--tap", "a-name-far-too-long-for-linux"}, "interface name"},
        {{"--tap"}, "option --tap needs a value"},
        {{"--tap", "--mtu", "1500"}, "option --tap needs a value"},
        {{"--dir="}, "option --dir needs a value"},
        {{"--media-always-connected=1"}, "option --media-always-connected takes no value"},
        {{"--capture-overwrite"}, "--capture-overwrite requires --capture"},
        {{"--frobnicate"}, "unknown argument --frobnicate"},
        {{"stray"}, "unknown argument stray"},
        // Each option once: a second value would silently win.
        {{"--mtu", "1500", "--mtu=9000"}, "option --mtu was given more than once"},
        {{"--tap", "a", "--tap", "a"}, "option --tap was given more than once"},
        {{"--allow-non-admin", "--allow-non-admin"}, "--allow-non-admin was given more than once"},
    };
    for (const auto& c : cases) {
        // Options are made anew for each case, so an option seen in one command line cannot count
        // as a repeat in the next.
        HostOptions options;
        ParseResult result = Parse(c.args, &options);
        EXPECT_EQ(result.what, Parsed::Bad) << c.args[0];
        EXPECT_NE(result.text.find(c.says), std::string::npos) << result.text;
    }
}

TEST(HostOptions, ValuesBecomeOptionsAndANameIsGeneratedWhenMissing) {
    HostOptions options;
    // Mixes the --tap=qt0 form with separate values and ends with the short -v, so the forms are
    // shown to work together in one command line. No --name and no --dir are given, which makes
    // the defaults visible below.
    ParseResult result = Parse({"--mtu", "100000", "--media-always-connected", "--allow-non-admin",
                                "--mac", "00ff12345678", "--tap=qt0", "--processors", "4",
                                "--capture", "/tmp/c.pcap", "--capture-overwrite", "-v"},
                               &options);
    ASSERT_EQ(result.what, Parsed::Run) << result.text;
    EXPECT_EQ(options.mtu, 100000);  // the adapter keeps 65536 of it, the interface 65521
    EXPECT_TRUE(options.media_always_connected);
    EXPECT_TRUE(options.allow_non_admin);
    // The text is kept as typed, without separators; parsing checks it but does not rewrite it.
    EXPECT_EQ(options.mac, "00ff12345678");
    EXPECT_EQ(options.tap, "qt0");
    EXPECT_EQ(options.dir, "/run/qev/qt0") << "the default folder is the interface's own";
    // dir_given tells a chosen folder from the default one, which the value of dir alone cannot
    // do.
    EXPECT_FALSE(options.dir_given);
    EXPECT_EQ(options.processors, 4u);
    EXPECT_EQ(options.capture, "/tmp/c.pcap");
    EXPECT_TRUE(options.capture_overwrite);
    EXPECT_TRUE(options.verbose);
    EXPECT_TRUE(options.name_generated);
    EXPECT_TRUE(IsBracedGuid(options.name));

    // --flag=value and --flag value are one.
    HostOptions joined, apart;
    ASSERT_EQ(Parse({"--dir=/tmp/x", "--mtu=9000", "--name={0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D9}"},
                    &joined)
                  .what,
              Parsed::Run);
    ASSERT_EQ(Parse({"--dir", "/tmp/x", "--mtu", "9000", "--name",
                     "{0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D9}"},
                    &apart)
                  .what,
              Parsed::Run);
    // Both spellings must fill the same fields; name_generated stays false because the user
    // supplied the GUID.
    for (const HostOptions* o : {&joined, &apart}) {
        EXPECT_EQ(o->dir, "/tmp/x");
        EXPECT_TRUE(o->dir_given);
        EXPECT_EQ(o->mtu, 9000);
        EXPECT_EQ(o->name, "{0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D9}");
        EXPECT_FALSE(o->name_generated);
    }
}

TEST(HostOptions, HelpAndVersionNameEveryOptionAndTheExitCodes) {
    HostOptions options;
    ParseResult version = Parse({"--version"}, &options);
    EXPECT_EQ(version.what, Parsed::Version);
    EXPECT_EQ(version.text, std::string("qevhost (qev) ") + ProgramVersion() + "\n");
    // Help is asked for after a valid option, so it must win over a normal run wherever it stands
    // in the line.
    ParseResult help = Parse({"--mtu", "1500", "--help"}, &options);
    ASSERT_EQ(help.what, Parsed::Help);
    // The exit codes are searched for with two spaces on both sides, since a bare digit would also
    // match the numbers in the ranges and examples.
    for (const char* option : {"--name {GUID}",
                               "--tap NAME",
                               "--dir DIR",
                               "--mtu N",
                               "--mac MAC",
                               "--media-always-connected",
                               "--allow-non-admin",
                               "--processors N",
                               "--capture FILE",
                               "--capture-overwrite",
                               "--driver PATH",
                               "-v, --verbose",
                               "--version",
                               "-h, --help",
                               "Exit status:",
                               "  0  ",
                               "  1  ",
                               "  2  ",
                               "  3  ",
                               "Files:",
                               "Examples:"}) {
        EXPECT_NE(help.text.find(option), std::string::npos) << option << "\n" << help.text;
    }
}

// ----- Echo reflector

Bytes Ipv4Echo(uint8_t type, std::array<uint8_t, 4> to = {10, 0, 0, 1}) {
    // An echo packet of 33 bytes: 20 of IPv4 header, 8 of ICMP header and the 5 letters "ping!".
    // The ICMP part is 13 bytes, an odd length, so the checksum code also has to deal with a last
    // byte that has no partner.
    Bytes p = {0x45, 0,  0,    0,    0x12, 0x34,  0x40,  0,     64,    1,    0,
               0,    10, 0,    0,    2,    to[0], to[1], to[2], to[3], type, 0,
               0,    0,  0xBE, 0xEF, 0,    1,     'p',   'i',   'n',   'g',  '!'};
    // Only the low byte of the total length is written, which is enough for 33 bytes but not for a
    // packet of 256 or more.
    p[3] = uint8_t(p.size());
    // Both checksums are computed while their own fields are still zero, and then stored high byte
    // first. Bytes 10 and 11 cover the header alone, bytes 22 and 23 everything after it.
    uint16_t c = InternetChecksum(p.data(), 20);
    p[10] = uint8_t(c >> 8), p[11] = uint8_t(c);
    c = InternetChecksum(p.data() + 20, p.size() - 20);
    p[22] = uint8_t(c >> 8), p[23] = uint8_t(c);
    return p;
}

Bytes Ipv6Echo(uint8_t type, uint8_t destination_first = 0xFE) {
    // The fixed 8 bytes of the IPv6 header: version 6, a length filled in below, next header 58
    // for ICMPv6 and hop limit 255. The two addresses bring it to 40 bytes.
    Bytes p = {0x60, 0, 0, 0, 0, 0, 58, 255};
    Bytes source = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0xFF, 0x12, 0xFF, 0xFE, 0x34, 0x56, 0x78};
    // With the default first byte the address is fe80::8; passing 0xFF turns it into a multicast
    // address and changes nothing else.
    Bytes destination = {destination_first, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8};
    p.insert(p.end(), source.begin(), source.end());
    p.insert(p.end(), destination.begin(), destination.end());
    // The checksum field stays zero, so the test that expects a reply also shows that the
    // reflector does not insist on a valid checksum in the request.
    Bytes icmp = {type, 0, 0, 0, 0x12, 0x34, 0, 7, 1, 2, 3, 4, 5};
    p.insert(p.end(), icmp.begin(), icmp.end());
    p[5] = uint8_t(icmp.size());
    return p;
}

// ICMPv6 also covers a pseudo header: both addresses, the payload length and the next header
// value. Bytes 8 to 39 are added as sixteen 16-bit words, then for a 53-byte packet 13 + 58 = 71,
// and the total is passed on as the starting sum. The result is 0 when the stored checksum is
// right.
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
    // Summing a block together with its stored checksum gives 0 if that checksum is right, so no
    // expected value has to be written down here.
    EXPECT_EQ(InternetChecksum(reply.data(), 20), 0) << "IPv4 header checksum";
    EXPECT_EQ(InternetChecksum(reply.data() + 20, reply.size() - 20), 0) << "ICMP checksum";
    // The comparison starts at byte 24 because the type and the checksum before it must differ.
    // Identifier, sequence number and data have to come back unchanged, or ping would not match
    // the reply to its request.
    EXPECT_EQ(Bytes(reply.begin() + 24, reply.end()), Bytes(request.begin() + 24, request.end()));
}

TEST(PacketReflector, AnswersAnIpv6EchoWithTheChecksumOverThePseudoHeader) {
    Bytes request = Ipv6Echo(128);
    Bytes reply;
    ASSERT_TRUE(ReflectEchoRequest(request.data(), request.size(), false, &reply));
    EXPECT_EQ(reply[40], 129);
    // The reply's source in bytes 8 to 23 must be the request's destination from bytes 24 to 39.
    // The checksum alone would not show a missed swap, since the sum is the same in either order.
    EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 24),
              Bytes(request.begin() + 24, request.begin() + 40));
    EXPECT_EQ(Icmpv6Sum(reply), 0);
}

TEST(PacketReflector, SwapsTheEthernetAddressesOfAFrameAndDropsPadding) {
    Bytes ip = Ipv4Echo(8);
    Bytes frame = {0, 0xFF, 0x13, 0x34, 0x56, 0x78, 0, 0xFF, 0x12, 0x34, 0x56, 0x78, 0x08, 0x00};
    frame.insert(frame.end(), ip.begin(), ip.end());
    // 14 bytes of Ethernet header and 33 of packet make 47, so 13 bytes of padding follow. The
    // reply must be 47 bytes long again, which it can be only if the length comes from the IP
    // header and not from the frame.
    frame.resize(60, 0);  // Ethernet minimum
    Bytes reply;
    ASSERT_TRUE(ReflectEchoRequest(frame.data(), frame.size(), true, &reply));
    EXPECT_EQ(reply.size(), 14 + ip.size());
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6),
              Bytes(frame.begin() + 6, frame.begin() + 12));
    EXPECT_EQ(Bytes(reply.begin() + 6, reply.begin() + 12),
              Bytes(frame.begin(), frame.begin() + 6));
    // The ICMP part starts at 14 + 20 = 34. Padding left in the reply would make this range longer
    // than the part the checksum was made for.
    EXPECT_EQ(InternetChecksum(reply.data() + 34, reply.size() - 34), 0);
}

// The IP packets are echo requests altered in one respect, or replies by type, so a row that is
// wrongly answered points to the check that failed. Answering replies would let two reflectors
// bounce a packet for ever, and a reply to a group address would carry that group as its source.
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
    // A frame with EtherType 0x0806, ARP, and zeros elsewhere: with the Ethernet flag set, the
    // type has to be looked at before anything is read as an IP header.
    Bytes arp(42, 0);
    arp[12] = 0x08, arp[13] = 0x06;
    EXPECT_FALSE(ReflectEchoRequest(arp.data(), arp.size(), true, &reply));
}

// ----- qevctl options

ParseResult ParseCtlLine(std::vector<std::string> args, CtlCommand* command) {
    // The counterpart of Parse for qevctl: it adds only the program name, so the caller controls
    // the path and the command too.
    args.insert(args.begin(), "qevctl");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    return ParseCtlCommand(int(argv.size()), argv.data(), command);
}

ParseResult ParseCtl(std::vector<std::string> args, CtlCommand* command) {
    // Supplies the control file and the run command, so the tables below list only the options of
    // run. The path is parsed as text and need not exist.
    args.insert(args.begin(), {"/run/qev/x.qev", "run"});
    return ParseCtlLine(args, command);
}

TEST(CtlOptions, DhcpSettingsAndOptionsBecomeTheAdaptersBytes) {
    CtlCommand c;
    ParseResult result =
        ParseCtl({"--dhcp", "10.1.0.2,255.255.255.0,10.1.0.1,3600", "--dhcp-router", "10.1.0.1",
                  "--dhcp-dns", "10.1.0.53,10.1.0.54", "--dhcp-option", "15:6c616e",
                  "--dhcp-option=42:0a010001", "--media", "up"},
                 &c);
    ASSERT_EQ(result.what, Parsed::Run) << result.text;
    EXPECT_EQ(c.verb, "run");
    ASSERT_TRUE(c.run.dhcp);
    EXPECT_EQ(c.run.dhcp->client, (Ipv4{10, 1, 0, 2}));
    EXPECT_EQ(c.run.dhcp->netmask, (Ipv4{255, 255, 255, 0}));
    EXPECT_EQ(c.run.dhcp->lease_seconds, 3600u);
    // The options are stored as code, length, data, one after the other. The router gives 3, 4 and
    // four address bytes; the two DNS servers share a single entry with length 8; 15:6c616e
    // becomes 15, 3 and "lan"; 42 carries its four bytes as given.
    EXPECT_EQ(c.run.dhcp_options, Bytes({3, 4,  10, 1, 0,   1,   6,   8,  10, 1,  0, 53, 10, 1,
                                         0, 54, 15, 3, 'l', 'a', 'n', 42, 4,  10, 1, 0,  1}));
    EXPECT_EQ(c.run.media_up, true);
}

TEST(CtlOptions, RefusesWhatTheAdapterWouldRefuseOrAClientCouldNotUse) {
    const std::string dhcp = "10.0.0.2,255.255.255.0,10.0.0.1,60";
    const Refusal cases[] = {
        {{"--dhcp-router", "10.0.0.1"}, "--dhcp"},
        {{"--p2p", "10.0.0.2,10.0.0.1", "--subnet", "10.0.0.2,10.0.1.0,255.255.255.0"}, "not both"},
        {{"--p2p", "10.0.0.2"}, "LOCAL,REMOTE"},
        {{"--p2p", "10.0.0.2,10.0.0.2"}, "the same address"},
        {{"--dhcp", "10.0.0.2,255.255.255.0,10.0.0.1"}, "LEASE"},
        {{"--dhcp", "10.0.0.2,255.255.255.0,10.0.0.1,0"}, "a LEASE of 1 to 4294967295 seconds"},
        {{"--dhcp", "10.0.0.2,255.255.255.0,10.0.0.1,4294967296"}, "1 to 4294967295"},
        {{"--dhcp", "10.0.0.2,255.0.255.0,10.0.0.1,60"},
         "the mask 255.0.255.0 is not a run of ones followed by zeros"},
        {{"--dhcp", "10.0.0.2,0.0.0.0,10.0.0.1,60"}, "the mask 0.0.0.0"},
        {{"--dhcp", "10.0.0.2,255.255.255.0,10.0.1.1,60"},
         "the server 10.0.1.1 is outside the client's subnet 10.0.0.0/24"},
        {{"--dhcp", "10.0.0.2,255.255.255.255,10.0.0.1,60"}, "outside the client's subnet"},
        {{"--dhcp", "10.0.0.1,255.255.255.0,10.0.0.1,60"}, "cannot both be 10.0.0.1"},
        {{"--dhcp", "10.0.0.255,255.255.255.0,10.0.0.1,60"}, "broadcast address"},
        {{"--dhcp", "10.0.0.0,255.255.255.0,10.0.0.1,60"}, "network address"},
        {{"--dhcp", dhcp, "--dhcp-option", "0:00"}, "CODE:HEX"},
        {{"--dhcp", dhcp, "--dhcp-option", "15:abc"}, "CODE:HEX"},
        {{"--dhcp", dhcp, "--dhcp-option", "53:01"}, "option 53 (DHCP message type)"},
        {{"--dhcp", dhcp, "--dhcp-option", "54:0a000001"}, "option 54 (server identifier)"},
        {{"--dhcp", dhcp, "--dhcp-option", "1:ffffff00"}, "option 1 (subnet mask)"},
        {{"--dhcp", dhcp, "--dhcp-option", "51:00000e10"}, "option 51 (lease time)"},
        {{"--dhcp", dhcp, "--dhcp-router", "10.0.0.1", "--dhcp-router", "10.0.0.1"},
         "option --dhcp-router was given more than once"},
        {{"--dhcp", dhcp, "--dhcp-router", "10.0.0.1", "--dhcp-option", "3:0a000001"},
         "DHCP option 3 is given more than once"},
        {{"--dhcp", dhcp, "--dhcp-option", "15:61", "--dhcp-option", "15:62"},
         "DHCP option 15 is given more than once"},
        {{"--media", "sideways"}, "give up or down"},
        {{"--media", "up", "--media=down"}, "option --media was given more than once"},
        {{"--reflect=1"}, "option --reflect takes no value"},
        {{"--udp-peer", "10.0.0.1"}, "ADDRESS:PORT"},
        {{"--udp-peer", "10.0.0.1:0"}, "a port of 1 to 65535"},
        {{"--udp-listen", "10.0.0.1:65536"}, "a port of 0 to 65535"},
        {{"--subnet", "10.0.0.2,10.0.1.1,255.255.255.0"},
         "the network 10.0.1.1 has host bits set for the mask 255.255.255.0 (the network is "
         "10.0.1.0)"},
        {{"--subnet", "10.0.0.2,10.0.1.0,255.255.0.255"}, "not a run of ones"},
        {{"--bogus"}, "unknown argument --bogus"},
    };
    for (const auto& c : cases) {
        CtlCommand command;
        // The parse must fail as a whole, even where the first option of the line is good, as in
        // the rows that start with a valid --dhcp.
        ParseResult result = ParseCtl(c.args, &command);
        EXPECT_EQ(result.what, Parsed::Bad) << c.args[0];
        EXPECT_NE(result.text.find(c.says), std::string::npos) << result.text;
    }
    // The two options are acceptable one by one and too long only together. 400 hex digits are 200
    // bytes, plus code and length 202; 200 digits make 100 bytes, plus 2 is 102. The sum of 304
    // exceeds the 256 the message has to name.
    std::vector<std::string> many = {"--dhcp", dhcp};
    std::string hex(2 * 200, 'a');
    many.insert(many.end(),
                {"--dhcp-option", "43:" + hex, "--dhcp-option", "44:" + hex.substr(0, 200)});
    CtlCommand command;
    ParseResult result = ParseCtl(many, &command);
    EXPECT_EQ(result.what, Parsed::Bad);
    EXPECT_NE(result.text.find("256"), std::string::npos) << result.text;
}

TEST(CtlOptions, CommandsComeAfterThePathAndQueriesTakeTheirForms) {
    // The first two rows swap command and path, which gets a hint of its own instead of an unknown
    // command error. The mac row shows that an option of run is not accepted by a query.
    const Refusal cases[] = {
        {{"status", "/run/qev/x.qev"}, "the control file comes first: qevctl PATH status"},
        {{"run", "/run/qev/x.qev", "--reflect"}, "the control file comes first"},
        {{"/run/qev/x.qev"}, "give a command after the control file"},
        {{"/run/qev/x.qev", "frob"}, "unknown command \"frob\""},
        {{"/run/qev/x.qev", "mac", "--reflect"}, "unknown argument --reflect"},
        {{"/run/qev/x.qev", "status", "--explain", "--json"}, "excludes"},
        {{"/run/qev/x.qev", "status", "--json", "--json"}, "given more than once"},
    };
    for (const auto& c : cases) {
        CtlCommand command;
        ParseResult result = ParseCtlLine(c.args, &command);
        EXPECT_EQ(result.what, Parsed::Bad) << c.args[0];
        EXPECT_NE(result.text.find(c.says), std::string::npos) << result.text;
    }
    // A valid query line with the command and output form it must yield. Text is the form when no
    // flag is given, and also for a query such as mtu.
    struct Form {
        std::vector<std::string> args;
        const char* verb;
        StatusForm form;
    } forms[] = {
        {{"/p", "status"}, "status", StatusForm::Text},
        {{"/p", "status", "--explain"}, "status", StatusForm::Explain},
        {{"/p", "status", "--json"}, "status", StatusForm::Json},
        {{"/p", "mtu"}, "mtu", StatusForm::Text},
    };
    for (const auto& f : forms) {
        CtlCommand command;
        ParseResult result = ParseCtlLine(f.args, &command);
        ASSERT_EQ(result.what, Parsed::Run) << result.text;
        EXPECT_EQ(command.path, "/p");
        EXPECT_EQ(command.verb, f.verb);
        EXPECT_EQ(command.status_form, f.form);
    }
    CtlCommand command;
    // The version is answered without a control file or a command, although other lines are
    // refused when these are missing.
    EXPECT_EQ(ParseCtlLine({"--version"}, &command).text,
              std::string("qevctl (qev) ") + ProgramVersion() + "\n");
    // Help is recognised after a path and a command as well, and nothing at that path is opened:
    // /p serves as a mere word.
    ParseResult help = ParseCtlLine({"/p", "run", "--help"}, &command);
    ASSERT_EQ(help.what, Parsed::Help);
    for (const char* option :
         {"--explain", "--json", "--media up|down", "--dhcp CLIENT,MASK,SERVER,LEASE",
          "--dhcp-router IP", "--dhcp-dns", "--dhcp-option CODE:HEX", "--p2p", "--subnet",
          "--udp-listen", "--udp-peer", "--reflect", "-v, --verbose", "PATH is a control file",
          "Exit status:", "  0  ", "  1  ", "  2  ", "Examples:"}) {
        EXPECT_NE(help.text.find(option), std::string::npos) << option << "\n" << help.text;
    }
}

// ----- The status text, decoded

TEST(StatusFields, EachFieldIsNamedAndTheErrorSiteSaidInWords) {
    // A full status line in which neighbouring numbers differ wherever the test looks at them, so
    // that two swapped fields would be noticed. The queue triples are the count now, the highest
    // count so far and the capacity.
    const std::string text =
        "State=AT?c Err=[qevdrvr.cpp/2641] #O=3 Tx=[12,1] Rx=[5,2] IrpQ=[1,14,16] PktQ=[0,3,64] "
        "InjQ=[0,1,16]";
    auto fields = ParseStatusText(text);
    ASSERT_TRUE(fields);
    EXPECT_TRUE(fields->active);
    EXPECT_TRUE(fields->device_ready);
    // The question mark is kept as the power character and means that no state was set; the small
    // c after it means the media is not always connected.
    EXPECT_EQ(fields->power, '?');
    EXPECT_FALSE(fields->media_always_connected);
    EXPECT_EQ(fields->error_file, "qevdrvr.cpp");
    EXPECT_EQ(fields->error_site, 2641);
    EXPECT_EQ(fields->opens, 3);
    EXPECT_EQ(fields->tx_errors, 1);
    EXPECT_EQ(fields->rx_errors, 2);
    EXPECT_EQ(fields->reads.high_water, 14);
    EXPECT_EQ(fields->frames.capacity, 64);
    EXPECT_EQ(fields->injected.count, 0);

    // The explanation repeats the raw pieces, such as Tx=[12,1], next to the words, so a reader
    // can match it with the original line.
    const std::string explained = ExplainStatus(*fields);
    for (const char* says :
         {"State=AT?c", "the adapter is active", "the control device is ready",
          "no power state was set", "the media follows the process", "Err=[qevdrvr.cpp/2641]",
          "site 2641 (ReadBufferTooSmall)", "a frame was larger than the read's buffer", "#O=3",
          "opens of the control device", "Tx=[12,1]", "12 queued for the process", "1 dropped",
          "Rx=[5,2]", "5 indicated to the system, 2 refused", "IrpQ=[1,14,16]",
          "reads waiting in the adapter: 1 now, 14 at most so far, room for 16", "PktQ=[0,3,64]",
          "InjQ=[0,1,16]"}) {
        EXPECT_NE(explained.find(says), std::string::npos) << says << "\n" << explained;
    }

    // Parsing the output back tests its structure and values and leaves spacing and key order
    // free. The text key must give the status line back exactly.
    auto json = nlohmann::json::parse(StatusJson(*fields));
    EXPECT_EQ(json["text"], text);
    EXPECT_EQ(json["state"]["active"], true);
    // An unset power state is a JSON null, not the string "?", so a script can test for it
    // directly.
    EXPECT_TRUE(json["state"]["power_state"].is_null());
    EXPECT_EQ(json["last_error"]["site"], 2641);
    EXPECT_EQ(json["last_error"]["name"], "ReadBufferTooSmall");
    EXPECT_EQ(json["tx"]["errors"], 1);
    EXPECT_EQ(json["read_queue"]["high_water"], 14);
    EXPECT_EQ(json["inject_queue"]["capacity"], 16);

    // A fresh adapter: no error yet, a power state set, the media always connected.
    fields = ParseStatusText(
        "State=aT3C Err=[(null)/0] #O=0 Tx=[0,0] Rx=[0,0] IrpQ=[0,0,16] PktQ=[0,0,64] "
        "InjQ=[0,0,16]");
    ASSERT_TRUE(fields);
    // Here the file is "(null)" and the site 0, which is read as no error so far; the JSON below
    // therefore has null for last_error, not an object with a zero site.
    EXPECT_NE(ExplainStatus(*fields).find("no error was recorded"), std::string::npos);
    EXPECT_NE(ExplainStatus(*fields).find("the power state is D3"), std::string::npos);
    EXPECT_NE(ExplainStatus(*fields).find("always connected"), std::string::npos);
    json = nlohmann::json::parse(StatusJson(*fields));
    EXPECT_TRUE(json["last_error"].is_null());
    EXPECT_EQ(json["state"]["power_state"], "D3");

    // A site the table does not hold is said to be unknown, not guessed.
    fields = ParseStatusText(
        "State=AT0c Err=[qevdrvr.cpp/1] #O=0 Tx=[0,0] Rx=[0,0] IrpQ=[0,0,16] PktQ=[0,0,64] "
        "InjQ=[0,0,16]");
    ASSERT_TRUE(fields);
    EXPECT_NE(ExplainStatus(*fields).find("a site this qevctl does not know"), std::string::npos);

    // The whole line has to match: an empty text, one that stops after the state, an unknown state
    // letter X and extra words at the end are all refused, rather than read in part.
    for (const char* bad :
         {"", "State=AT?c",
          "State=XT?c Err=[f/0] #O=0 Tx=[0,0] Rx=[0,0] IrpQ=[0,0,16] "
          "PktQ=[0,0,64] InjQ=[0,0,16]",
          "State=AT?c Err=[f/0] #O=0 Tx=[0,0] Rx=[0,0] IrpQ=[0,0,16] PktQ=[0,0,64] InjQ=[0,0,16] "
          "more"}) {
        EXPECT_FALSE(ParseStatusText(bad)) << bad;
    }
}

// ----- Capture

TEST(FrameCapture, RoutedPacketsGetTheAdaptersHeader) {
    const uint8_t mac[6] = {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78};
    uint8_t header[14];
    // The third argument is the packet's first byte, whose upper four bits are the IP version:
    // 0x45 selects EtherType 0x0800 and 0x60 selects 0x86DD. The destination is the adapter's
    // address with byte 2 raised by one, 0x12 to 0x13, and the source is the address itself.
    BuildRoutedOutboundHeader(mac, 0x45, header);
    EXPECT_EQ(Bytes(header, header + 14), Bytes({0x00, 0xFF, 0x13, 0x34, 0x56, 0x78, 0x00, 0xFF,
                                                 0x12, 0x34, 0x56, 0x78, 0x08, 0x00}));
    BuildRoutedOutboundHeader(mac, 0x60, header);
    EXPECT_EQ(header[12], 0x86);
    EXPECT_EQ(header[13], 0xDD);
    // Byte 2 is already 0xFF, so adding one wraps it to 0x00. The remote address is defined by
    // that byte alone, and a carry would change a neighbouring byte.
    const uint8_t wrap[6] = {0x00, 0xFF, 0xFF, 0x34, 0x56, 0x78};
    BuildRoutedOutboundHeader(wrap, 0x45, header);
    EXPECT_EQ(header[2], 0x00);
    EXPECT_EQ(header[3], 0x34) << "no carry into byte 3";
}

TEST(FrameCapture, WritesAnEthernetPcapThatReadsBack) {
    char path[] = "/tmp/qev_capture_XXXXXX";
    // mkstemp creates the file, which is why Prepare below has to be told to overwrite. The name
    // is written into the array itself, so path must not be a pointer to a literal.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    Bytes frame(60, 0xAB);
    Bytes packet = Ipv4Echo(8);
    uint8_t header[14];
    const uint8_t mac[6] = {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78};
    // The first byte of the packet, 0x45, picks the IPv4 EtherType for the header that is recorded
    // with it.
    BuildRoutedOutboundHeader(mac, packet[0], header);
    {
        std::string error;
        auto capture = FrameCapture::Prepare(path, true, "/run/qev/qt0", &error);
        ASSERT_TRUE(capture) << error;
        capture->Record(frame.data(), frame.size());  // before Begin: not recorded
        ASSERT_TRUE(capture->Begin(&error)) << error;
        capture->Record(frame.data(), frame.size());
        // A routed packet has no Ethernet header of its own, so header and packet are handed over
        // separately and must end up as one frame in the file.
        capture->Record(header, packet.data(), packet.size());
        // Two, although Record was called three times: the call before Begin is not counted
        // either. The capture is destroyed at the end of this block, before the file is opened for
        // reading.
        EXPECT_EQ(capture->frames(), 2u);
    }
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path, errbuf);
    ASSERT_NE(p, nullptr) << errbuf;
    EXPECT_EQ(pcap_datalink(p), DLT_EN10MB);
    pcap_pkthdr* h;
    const u_char* data;
    ASSERT_EQ(pcap_next_ex(p, &h, &data), 1);
    // The data belongs to libpcap and is valid only until the next read, so it is copied into
    // Bytes and compared before going on.
    EXPECT_EQ(Bytes(data, data + h->caplen), frame);
    ASSERT_EQ(pcap_next_ex(p, &h, &data), 1);
    // 14 bytes of header and 33 of packet give one record of 47 bytes.
    ASSERT_EQ(h->caplen, 14 + packet.size());
    EXPECT_EQ(Bytes(data, data + 14), Bytes(header, header + 14));
    EXPECT_EQ(Bytes(data + 14, data + h->caplen), packet);
    EXPECT_NE(h->ts.tv_sec, 0);
    // pcap_next_ex returns -2 at the end of a saved file. This proves that there is no third
    // record and that the file does not break off in the middle of one.
    EXPECT_EQ(pcap_next_ex(p, &h, &data), -2);
    pcap_close(p);
    unlink(path);
}

// Two qevhosts starting on one folder at the same moment: the folder's lock lets only one of
// them on to mount, and it is free again once that one lets go of it.
TEST(ControlMount, AFolderIsLockedForOneStartAtATime) {
    // mkdtemp fills in the X characters in place, so the name has to be a writable array.
    char dir[] = "/tmp/qevtest-lock-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string error;
    bool made = false;
    ASSERT_TRUE(PrepareMountPoint(dir, &made, &error)) << error;
    // The lock is held by the returned descriptor, which the caller owns and closes to let go of
    // it; a negative value means that the lock was not obtained.
    const int first = LockMountPoint(dir, &error);
    ASSERT_GE(first, 0) << error;
    // This second try comes from the same process, so the lock must belong to the open descriptor
    // and not to the process, or it would be granted here.
    EXPECT_EQ(LockMountPoint(dir, &error), -1);
    EXPECT_NE(error.find("another qevhost is mounting on it"), std::string::npos) << error;
    close(first);
    const int again = LockMountPoint(dir, &error);
    EXPECT_GE(again, 0) << error;
    if (again >= 0)
        close(again);

    // A folder with something in it is refused before any lock.
    const std::string inside = std::string(dir) + "/sub";
    // One empty subfolder is enough to make the folder count as not empty. The lock was closed
    // before, so the refusal cannot come from it.
    ASSERT_EQ(mkdir(inside.c_str(), 0755), 0);
    EXPECT_FALSE(PrepareMountPoint(dir, &made, &error));
    EXPECT_NE(error.find("it is not empty"), std::string::npos) << error;
    rmdir(inside.c_str());
    rmdir(dir);
}

// A folder its user cannot read is refused for that, not taken for one that holds files.
TEST(ControlMount, AnUnreadableFolderIsRefusedForWhatItIs) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to hand the folder to another user";
    char dir[] = "/tmp/qevtest-unreadable-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(chown(dir, 65534, 65534), 0);
    // With no permission bits left even the owner cannot list the folder. Root ignores these bits,
    // which is why the check has to run in a child that has given up root.
    ASSERT_EQ(chmod(dir, 0), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // The user is changed in a child because a process that drops root with setuid cannot take it
    // back, and later tests may still need it. The message comes back through the pipe.
    pid_t child = fork();
    if (child == 0) {
        // Group before user, since setgid needs the rights that setuid gives away. On failure the
        // child exits without writing, and the parent then reads 0 bytes and fails its check.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        bool made = false;
        std::string error;
        PrepareMountPoint(dir, &made, &error);
        ssize_t ignored = write(report[1], error.data(), error.size());
        (void)ignored;
        // _exit ends the child without running the exit handlers or flushing the buffers it
        // inherited from the test program.
        _exit(0);
    }
    // The parent has to close its own copy of the write end; otherwise read would wait for ever if
    // the child ended without a message.
    close(report[1]);
    // Zero-filled and read with one byte less than its size, so the text is terminated whatever
    // its length.
    char text[512] = {};
    ssize_t n = read(report[0], text, sizeof(text) - 1);
    close(report[0]);
    waitpid(child, nullptr, 0);
    // Removed before the assertions, so that a failed check does not leave the folder behind.
    rmdir(dir);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(text).find("cannot read it: Permission denied"), std::string::npos)
        << text;
}

TEST(FrameCapture, AFileThatExistsOrLiesInTheControlFolderIsRefusedAndNothingIsMade) {
    char folder[] = "/tmp/qevtest-capture-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string existing = std::string(folder) + "/old.pcap";
    { std::ofstream(existing) << "kept"; }
    // Only a path: the control folder is never created here, so the check for files inside it has
    // to work on a folder that does not exist yet.
    const std::string control = std::string(folder) + "/control";
    // The row with /../control/ leaves the folder and enters it again, which a plain comparison of
    // path prefixes could get wrong in other spellings. The rows inside the control folder allow
    // overwriting, so that the location alone is the reason for the refusal.
    struct Case {
        std::string path;
        bool overwrite;
        const char* says;  // nullptr: taken
    } cases[] = {
        {existing, false, "the file exists (give --capture-overwrite to replace it)"},
        {existing, true, nullptr},
        {control + "/x.pcap", true, "it is inside the control folder"},
        {control + "/../control/x.pcap", true, "it is inside the control folder"},
        {folder, true, "it is a folder"},
        {std::string(folder) + "/missing/x.pcap", true, "No such file or directory"},
        {std::string(folder) + "/new.pcap", false, nullptr},
    };
    for (const auto& c : cases) {
        std::string error;
        auto capture = FrameCapture::Prepare(c.path, c.overwrite, control, &error);
        // Compares two yes-or-no answers: a capture must be missing exactly when the row names a
        // reason. An accepted capture is destroyed at the end of the turn without Begin having
        // been called.
        EXPECT_EQ(capture == nullptr, c.says != nullptr) << c.path << ": " << error;
        if (c.says) {
            EXPECT_NE(error.find(c.says), std::string::npos) << c.path << ": " << error;
        }
    }
    // The old file was accepted for overwriting in the second row, yet its content must still be
    // there, because replacing it is left to Begin. A start that fails after Prepare thus costs
    // the user nothing.
    std::ifstream in(existing);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "kept") << "a prepared capture writes nothing";
    struct stat st;
    // new.pcap was accepted as well, so its absence shows that Prepare does not create the file to
    // test whether it could be written.
    EXPECT_NE(stat((std::string(folder) + "/new.pcap").c_str(), &st), 0) << "nor makes a file";
    unlink(existing.c_str());
    rmdir(folder);
}

}  // namespace
}  // namespace qevhost
