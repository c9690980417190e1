/*
 * Turns the command line of qevctl into a CtlCommand, or into a text that says what is wrong with
 * it. ParseCtlCommand first looks at the order of the words, then lets CLI11 collect most option
 * values as strings, and finally converts and checks those with the small parsers and Check
 * functions. Addresses are held as four bytes in network order and pass through HostOrder for mask
 * arithmetic. The command is built in a local and copied out at the very end, so a refused command
 * line leaves the caller's untouched.
 */
#include "host/qevctl/options.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qevhost {
namespace {

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part.
// Callers can therefore check the number of fields by counting the parts.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        parts.push_back(
            text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

bool ParseAddressList(const std::string& text, size_t count, Ipv4* out) {
    auto parts = Split(text, ',');
    if (parts.size() != count)
        return false;
    for (size_t i = 0; i < count; ++i) {
        if (!ParseIpv4(parts[i], &out[i]))
            return false;
    }
    return true;
}

// Two digits make a byte: "6c616e" gives 6C 61 6E. An empty text succeeds with no bytes, and an
// odd number of digits fails. After a failure in the middle, *bytes holds the part converted so
// far.
bool ParseHex(const std::string& text, std::vector<uint8_t>* bytes) {
    if (text.size() % 2 != 0)
        return false;
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        long v = std::strtol(pair, &end, 16);
        // strtol by itself would take a leading space or sign, as in " 5" or "+5", so both
        // characters must be hex digits as well.
        if (*end != '\0' || !std::isxdigit(uint8_t(pair[0])) || !std::isxdigit(uint8_t(pair[1])))
            return false;
        bytes->push_back(uint8_t(v));
    }
    return true;
}

}  // namespace

bool ParseIpv4(const std::string& text, Ipv4* address) {
    in_addr a{};
    // Takes just the dotted form with four decimal parts, and stores the bytes in network order.
    // On failure *address is left as it was.
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    std::memcpy(address->data(), &a, 4);
    return true;
}

std::string FormatIpv4(const Ipv4& address) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, address.data(), text, sizeof(text));
    return text;
}

// lowest_port is 0 for an address to listen on, where 0 lets the system choose a port, and 1 for a
// peer, since frames need a real port to go to. *endpoint is written on success alone.
bool ParseUdpEndpoint(const std::string& text, sockaddr_in* endpoint, unsigned lowest_port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    Ipv4 address;
    long long port = 0;
    if (!ParseIpv4(text.substr(0, colon), &address) ||
        !ParseWholeNumber(text.substr(colon + 1), lowest_port, 65535, &port)) {
        return false;
    }
    sockaddr_in e{};
    e.sin_family = AF_INET;
    e.sin_port = htons(uint16_t(port));
    std::memcpy(&e.sin_addr, address.data(), 4);
    *endpoint = e;
    return true;
}

bool AppendDhcpOption(std::vector<uint8_t>* options, uint8_t code,
                      const std::vector<uint8_t>& value) {
    if (value.size() > 255 || code == 0 || code == 255)
        return false;
    options->push_back(code);
    options->push_back(uint8_t(value.size()));
    options->insert(options->end(), value.begin(), value.end());
    return true;
}

namespace {

uint32_t HostOrder(const Ipv4& a) {
    return uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
}

Ipv4 FromHostOrder(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// A mask is a run of ones followed by zeros; 0.0.0.0 puts every address in one subnet.
std::string CheckMask(const Ipv4& mask) {
    const uint32_t m = HostOrder(mask);
    if (m == 0)
        return "the mask 0.0.0.0 leaves no subnet";
    if ((~m & (~m + 1)) != 0)
        return "the mask " + FormatIpv4(mask) +
               " is not a run of ones followed by zeros (such as 255.255.255.0)";
    return "";
}

// Counting the ones gives the prefix length just for a mask that CheckMask has passed, so check
// first.
int PrefixLength(const Ipv4& mask) {
    return __builtin_popcount(HostOrder(mask));
}

std::string Subnet(const Ipv4& address, const Ipv4& mask) {
    return FormatIpv4(FromHostOrder(HostOrder(address) & HostOrder(mask))) + "/" +
           std::to_string(PrefixLength(mask));
}

// Options the server puts in every reply itself, and those that would change how a client reads
// the rest of the message.
const char* ServersOwnOption(long long code) {
    // Returns the rest of a sentence that begins with "option", or null when the user may set the
    // code.
    switch (code) {
        case 1:
            return "1 (subnet mask) comes from --dhcp";
        case 51:
            return "51 (lease time) comes from --dhcp";
        case 52:
            return "52 (option overload) would make clients read the file and server name fields "
                   "as options";
        case 53:
            return "53 (DHCP message type) is the server's own, set in every reply";
        case 54:
            return "54 (server identifier) comes from --dhcp";
        default:
            return nullptr;
    }
}

const char kRunDescription[] =
    "hold the device open (its settings last only while it is open), apply the settings, connect "
    "the media (unless --media down), then move frames until SIGINT, SIGTERM or SIGHUP and print "
    "the status text (also on SIGUSR1, while it runs)";

std::string CheckMedia(const std::string& text) {
    // CLI11 takes an empty string from a validator as approval and anything else as the error
    // text.
    return text == "up" || text == "down" ? "" : "give up or down, not \"" + text + "\"";
}

const char kDescription[] =
    "The process side of a qev adapter: queries of its control file, and a run that holds the "
    "device open, applies settings and moves frames.\n"
    "PATH is a control file served by qevhost: /run/qev/TAP/{GUID}.qev for the interface TAP "
    "(with a link /run/qev/{GUID}.qev), or DIR/{GUID}.qev with qevhost --dir.";

const char kExitStatus[] =
    "  0  done; for run, stopped by a signal with nothing wrong\n"
    "  1  the control file could not be opened, a control code failed, or run failed\n"
    "  2  a bad command line\n";

const char kFooter[] =
    "Files:\n"
    "  /run/qev/TAP/{GUID}.qev     the control file of the adapter on TAP\n"
    "\n"
    "Examples:\n"
    "  $ qevctl /run/qev/qev0/*.qev status --explain\n"
    "  $ cd /run/qev/qev0\n"
    "  $ qevctl *.qev run --dhcp 10.1.0.2,255.255.255.0,10.1.0.1,3600\n"
    "  $ qevctl *.qev run --p2p 10.2.0.2,10.2.0.1 --reflect\n"
    "  $ qevctl *.qev run --udp-peer 192.0.2.7:7001\n";

// Compared with the raw arguments before CLI11 sees them. A subcommand added below but not here
// would be refused as unknown.
const char* const kCommands[] = {"mac", "version", "mtu", "status", "run"};

}  // namespace

// Returns "" when the settings can work together, else the reason. The mask comes first, because
// the comparisons after it mean nothing with a broken one. A /32 cannot pass: client and server
// must differ, yet share a subnet.
std::string CheckDhcpServer(const DhcpServerSettings& d) {
    std::string error = CheckMask(d.netmask);
    if (!error.empty())
        return error;
    const uint32_t mask = HostOrder(d.netmask);
    const uint32_t client = HostOrder(d.client), server = HostOrder(d.server);
    if (client == server)
        return "the client and the server cannot both be " + FormatIpv4(d.client);
    if ((client & mask) != (server & mask))
        return "the server " + FormatIpv4(d.server) + " is outside the client's subnet " +
               Subnet(d.client, d.netmask);
    // A /31 has no network or broadcast address.
    if (PrefixLength(d.netmask) <= 30) {
        if ((client & ~mask) == 0)
            return "the client's address " + FormatIpv4(d.client) + " is the network address of " +
                   Subnet(d.client, d.netmask);
        if ((client & ~mask) == ~mask)
            return "the client's address " + FormatIpv4(d.client) +
                   " is the broadcast address of " + Subnet(d.client, d.netmask);
    }
    return "";
}

std::string CheckSubnet(const Ipv4& network, const Ipv4& mask) {
    std::string error = CheckMask(mask);
    if (!error.empty())
        return error;
    if ((HostOrder(network) & ~HostOrder(mask)) != 0)
        return "the network " + FormatIpv4(network) + " has host bits set for the mask " +
               FormatIpv4(mask) + " (the network is " +
               FormatIpv4(FromHostOrder(HostOrder(network) & HostOrder(mask))) + ")";
    return "";
}

const char* CtlUsage() {
    return "Usage: qevctl PATH mac|version|mtu|status [--explain|--json]\n"
           "  or:  qevctl PATH run [OPTIONS]\n";
}

ParseResult ParseCtlCommand(int argc, char** argv, CtlCommand* command) {
    // The words the wrong way round, a missing or unknown command: CLI11 would say less.
    auto is_command = [](const std::string& word) {
        for (const char* verb : kCommands) {
            if (word == verb)
                return true;
        }
        return false;
    };
    // Catches "qevctl status PATH". A first word that is a command needs something after it to
    // count as swapped; alone, it is taken for the control file by the next check.
    if (argc >= 3 && is_command(argv[1]))
        return {Parsed::Bad, std::string("the control file comes first: qevctl PATH ") + argv[1]};
    if (argc == 2 && argv[1][0] != '-')
        return {Parsed::Bad, "give a command after the control file"};
    // Applies when both words are plain. If either starts with a dash, CLI11 sorts it out.
    if (argc >= 3 && argv[1][0] != '-' && argv[2][0] != '-' && !is_command(argv[2]))
        return {Parsed::Bad, std::string("unknown command \"") + argv[2] + "\""};
    CtlCommand c;
    RunOptions& r = c.run;
    CLI::App app(kDescription, "qevctl");
    Prepare(&app, CtlUsage(), kExitStatus, kFooter);
    app.add_option("PATH", c.path, "the control file")->required();
    app.require_subcommand(1);
    // --help and --version are the program's, after a command too.
    app.fallthrough();
    auto add_command = [&app](const char* name, const char* description) {
        CLI::App* sub = app.add_subcommand(name, description);
        // Called without a name, this removes the subcommand's own help flag, so that --help falls
        // through to the program.
        sub->set_help_flag();
        return sub;
    };
    add_command("mac", "print the adapter's MAC address");
    add_command("version", "print the driver's version");
    add_command("mtu", "print the adapter's MTU");
    CLI::App* status = add_command("status", "print the adapter's status text");
    bool explain = false, json = false;
    CLI::Option* explain_option =
        status->add_flag("--explain", explain, "each field of the status text named, in words");
    status->add_flag("--json", json, "the status text's fields as JSON, for scripts")
        ->excludes(explain_option);

    CLI::App* run = add_command("run", kRunDescription);
    // Filled by CLI11 as plain text and converted after parsing; an empty string stands for an
    // option that was not given.
    std::string media, dhcp, router, dns, p2p, subnet, listen, peer;
    std::vector<std::string> extra_options;
    run->add_option("--media", media, "media state (default up: run carries the traffic)")
        ->type_name("up|down")
        ->check(CLI::Validator(CheckMedia, ""));
    run->add_option("--dhcp", dhcp,
                    "built-in DHCP server; LEASE in seconds, 1 to 4294967295 "
                    "(e.g. 10.1.0.2,255.255.255.0,10.1.0.1,3600)")
        ->type_name("CLIENT,MASK,SERVER,LEASE");
    run->add_option("--dhcp-router", router, "DHCP option 3: the router")->type_name("IP");
    run->add_option("--dhcp-dns", dns, "DHCP option 6: name servers")->type_name("IP[,IP...]");
    Repeatable(run->add_option("--dhcp-option", extra_options,
                               "any other DHCP option, CODE 1 to 254, its value in hex (e.g. "
                               "15:6c616e); may be given more than once")
                   ->type_name("CODE:HEX"));
    run->add_option("--p2p", p2p, "routed mode, point-to-point")->type_name("LOCAL,REMOTE");
    run->add_option("--subnet", subnet, "routed mode, remote subnet")
        ->type_name("LOCAL,NETWORK,MASK");
    run->add_option("--udp-listen", listen,
                    "receive frames from a peer over UDP (PORT 0 to 65535; 0: any free port)")
        ->type_name("ADDR:PORT");
    run->add_option("--udp-peer", peer,
                    "send frames to this peer over UDP (PORT 1 to 65535) and take datagrams from "
                    "it only (others are dropped and counted); without it, frames go to whoever "
                    "sent the last datagram, and any sender is taken")
        ->type_name("ADDR:PORT");
    run->add_flag("--reflect", r.reflect, "answer ICMP and ICMPv6 echo requests");
    run->add_flag("-v,--verbose", r.verbose,
                  "one line per frame read, and the NT status of a refused setting");

    ParseResult result = ParseWith(app, argc, argv);
    if (result.what != Parsed::Run)
        return result;
    // Exactly one subcommand is required above, so the loop sets the verb once.
    for (const CLI::App* sub : app.get_subcommands())
        c.verb = sub->get_name();
    c.status_form = explain ? StatusForm::Explain : json ? StatusForm::Json : StatusForm::Text;

    auto bad = [](const std::string& option, const std::string& v, const std::string& form) {
        return ParseResult{Parsed::Bad,
                           "invalid value \"" + v + "\" for " + option + ": give " + form};
    };
    // Left unset without --media; ApplySettings then brings the media up.
    if (!media.empty())
        r.media_up = media == "up";
    if (!dhcp.empty()) {
        auto parts = Split(dhcp, ',');
        DhcpServerSettings d;
        long long lease = 0;
        // The count is tested first, as the later tests index the parts.
        if (parts.size() != 4 || !ParseIpv4(parts[0], &d.client) ||
            !ParseIpv4(parts[1], &d.netmask) || !ParseIpv4(parts[2], &d.server)) {
            return bad("--dhcp", dhcp,
                       "CLIENT,MASK,SERVER,LEASE such as 10.1.0.2,255.255.255.0,10.1.0.1,3600");
        }
        if (!ParseWholeNumber(parts[3], 1, 0xFFFFFFFFll, &lease))
            return bad("--dhcp", dhcp, "a LEASE of 1 to 4294967295 seconds");
        d.lease_seconds = uint32_t(lease);
        std::string error = CheckDhcpServer(d);
        if (!error.empty())
            return {Parsed::Bad, "--dhcp " + dhcp + ": " + error};
        r.dhcp = d;
    }
    // Each option once: the server would send a second copy beside the first.
    std::vector<long long> codes;
    // Shared by --dhcp-router, --dhcp-dns and --dhcp-option, so a router given by name and again
    // as 3:HEX is caught. Returns "" on success. The codes that arrive here are 1 to 254, so a
    // failed append can only mean that the value is too long.
    auto add = [&](long long code, const std::vector<uint8_t>& value) -> std::string {
        for (long long seen : codes) {
            if (seen == code)
                return "DHCP option " + std::to_string(code) +
                       " is given more than once (--dhcp-router is option 3, --dhcp-dns option 6)";
        }
        codes.push_back(code);
        r.dhcp_options_given = true;
        if (!AppendDhcpOption(&r.dhcp_options, uint8_t(code), value))
            return "DHCP option " + std::to_string(code) + " holds " +
                   std::to_string(value.size()) + " bytes; an option holds at most 255";
        return "";
    };
    if (!router.empty()) {
        Ipv4 a;
        if (!ParseIpv4(router, &a))
            return bad("--dhcp-router", router, "an IPv4 address");
        std::string error = add(3, {a.begin(), a.end()});
        if (!error.empty())
            return {Parsed::Bad, error};
    }
    if (!dns.empty()) {
        std::vector<uint8_t> list;
        for (const auto& part : Split(dns, ',')) {
            Ipv4 a;
            if (!ParseIpv4(part, &a))
                return bad("--dhcp-dns", dns, "IPv4 addresses separated by commas");
            list.insert(list.end(), a.begin(), a.end());
        }
        // At four bytes an address, 63 name servers take 252 bytes and fit; 64 take 256 and are
        // refused.
        std::string error = add(6, list);
        if (!error.empty())
            return {Parsed::Bad, error};
    }
    for (const std::string& v : extra_options) {
        size_t colon = v.find(':');
        long long code = 0;
        std::vector<uint8_t> bytes;
        if (colon == std::string::npos || !ParseWholeNumber(v.substr(0, colon), 1, 254, &code) ||
            !ParseHex(v.substr(colon + 1), &bytes)) {
            return bad("--dhcp-option", v,
                       "CODE:HEX with a code of 1 to 254, such as 15:6578616d706c65");
        }
        // Looked up before add, so such a code gets its own explanation and leaves no trace in the
        // list.
        if (const char* why = ServersOwnOption(code))
            return {Parsed::Bad, "--dhcp-option " + v + ": option " + why};
        std::string error = add(code, bytes);
        if (!error.empty())
            return {Parsed::Bad, error};
    }
    if (!p2p.empty()) {
        std::array<Ipv4, 2> a;
        if (!ParseAddressList(p2p, 2, a.data()))
            return bad("--p2p", p2p, "LOCAL,REMOTE IPv4 addresses");
        if (a[0] == a[1])
            return {Parsed::Bad, "--p2p " + p2p + ": the two ends cannot have the same address"};
        r.point_to_point = a;
    }
    if (!subnet.empty()) {
        std::array<Ipv4, 3> a;
        if (!ParseAddressList(subnet, 3, a.data()))
            return bad("--subnet", subnet, "LOCAL,NETWORK,MASK");
        std::string error = CheckSubnet(a[1], a[2]);
        if (!error.empty())
            return {Parsed::Bad, "--subnet " + subnet + ": " + error};
        r.subnet = a;
    }
    sockaddr_in e;
    if (!listen.empty()) {
        if (!ParseUdpEndpoint(listen, &e, 0))
            return bad("--udp-listen", listen, "ADDRESS:PORT with a port of 0 to 65535");
        r.udp_listen = e;
    }
    if (!peer.empty()) {
        if (!ParseUdpEndpoint(peer, &e, 1))
            return bad("--udp-peer", peer, "ADDRESS:PORT with a port of 1 to 65535");
        r.udp_peer = e;
    }
    // Checked once all options are read, so their order on the command line does not matter.
    if (r.dhcp_options_given && !r.dhcp)
        return {Parsed::Bad, "DHCP options need the DHCP server: give --dhcp too"};
    // The sum includes two bytes of code and length per option: one value of 255 bytes passes add
    // but takes 257 here, so 254 is the longest that fits, and then on its own.
    if (r.dhcp_options.size() > 256) {
        return {Parsed::Bad, "the DHCP options take " + std::to_string(r.dhcp_options.size()) +
                                 " bytes; the adapter takes at most 256"};
    }
    // ApplySettings would send both, one after the other, so the choice has to be settled here.
    if (r.point_to_point && r.subnet)
        return {Parsed::Bad, "give --p2p or --subnet, not both"};
    *command = c;
    return result;
}

}  // namespace qevhost
