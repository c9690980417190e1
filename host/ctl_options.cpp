/*
 * Turns the command line of qevctl into a CtlCommand, or into one line of error text.
 * ParseCtlCommand picks the command and, for run, walks the options, handing each value to a small
 * parser for addresses, numbers, hex bytes or endpoints. These parsers only return true or false,
 * and the message naming the option is put together in one place. Rules that involve several
 * options are checked after the walk, so the options may come in any order.
 */
#include "host/ctl_options.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qevhost {
namespace {

// Keeps empty parts, so the callers' counts catch stray separators: "a,,b" gives three parts, and
// an empty text gives one empty part.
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

// Reads a decimal number up to max and leaves value alone on failure. A leading sign is refused
// because strtoull accepts a minus and wraps the result to a large positive number.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    // strtoull reports overflow only through errno and does not clear it on success, so an old
    // error would otherwise look like an overflow.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    *value = v;
    return true;
}

// out must have room for count addresses. After a failure the first ones may already be written,
// so callers parse into a local array and copy it on success.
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

// Two digits make one byte: "0a10" gives 10 and 16. An empty text succeeds with no bytes, and an
// odd number of digits fails.
bool ParseHex(const std::string& text, std::vector<uint8_t>* bytes) {
    if (text.size() % 2 != 0)
        return false;
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        long v = std::strtol(pair, &end, 16);
        // strtol alone would take a pair such as "+5" or one that starts with a space, so both
        // characters must be hex digits themselves.
        if (*end != '\0' || !std::isxdigit(uint8_t(pair[0])) || !std::isxdigit(uint8_t(pair[1])))
            return false;
        bytes->push_back(uint8_t(v));
    }
    return true;
}

}  // namespace

// Accepts the four-part dotted form only, and stores the bytes in network order, so the first
// number of the text is the first byte.
bool ParseIpv4(const std::string& text, Ipv4* address) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    std::memcpy(address->data(), &a, 4);
    return true;
}

// The address must be numeric, as host names are not looked up. Port 0 passes the range check.
// endpoint is written only when both parts are good.
bool ParseUdpEndpoint(const std::string& text, sockaddr_in* endpoint) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    Ipv4 address;
    uint64_t port = 0;
    if (!ParseIpv4(text.substr(0, colon), &address) ||
        !ParseUnsigned(text.substr(colon + 1), 65535, &port)) {
        return false;
    }
    sockaddr_in e{};
    e.sin_family = AF_INET;
    e.sin_port = htons(uint16_t(port));
    std::memcpy(&e.sin_addr, address.data(), 4);
    *endpoint = e;
    return true;
}

// Adds code, length and value, so a value of 4 bytes takes 6. The length field is one byte, which
// limits a value to 255, and codes 0 and 255 are the DHCP pad and end marks, which carry no
// length. On false, options is unchanged.
bool AppendDhcpOption(std::vector<uint8_t>* options, uint8_t code,
                      const std::vector<uint8_t>& value) {
    if (value.size() > 255 || code == 0 || code == 255)
        return false;
    options->push_back(code);
    options->push_back(uint8_t(value.size()));
    options->insert(options->end(), value.begin(), value.end());
    return true;
}

const char* CtlUsage() {
    return "usage: qevctl PATH mac|version|mtu|status\n"
           "       qevctl PATH run [settings] [--udp-listen ADDR:PORT] [--udp-peer ADDR:PORT]\n"
           "                       [--reflect] [--verbose]\n"
           "PATH is a control file served by qevhost, <dir>/{GUID}.qev.\n"
           "\n"
           "run holds the device open (its settings last only while it is open), applies the\n"
           "settings, then moves frames until SIGINT or SIGTERM and prints the status text (also\n"
           "on SIGUSR1, while it runs).\n"
           "  --media up|down                    media state (default up: run carries the "
           "traffic)\n"
           "  --dhcp CLIENT,MASK,SERVER,LEASE    built-in DHCP server (lease in seconds)\n"
           "  --dhcp-router IP                   DHCP option 3\n"
           "  --dhcp-dns IP[,IP...]              DHCP option 6\n"
           "  --dhcp-option CODE:HEX             any DHCP option, its value in hex\n"
           "  --p2p LOCAL,REMOTE                 routed mode, point-to-point\n"
           "  --subnet LOCAL,NETWORK,MASK        routed mode, remote subnet\n"
           "  --udp-listen ADDR:PORT             receive frames from a peer over UDP\n"
           "  --udp-peer ADDR:PORT               send frames to this peer over UDP and take\n"
           "                                     datagrams from it only (others are dropped and\n"
           "                                     counted); without it, frames go to whoever sent\n"
           "                                     the last datagram, and any sender is taken\n"
           "  --reflect                          answer ICMP and ICMPv6 echo requests\n"
           "  --verbose                          one line per frame read\n";
}

// Works on a local command and copies it out at the end, so a failed parse does not leave the
// caller with half of the settings. Help is the exception: it sets the verb directly and needs no
// path.
bool ParseCtlCommand(int argc, char** argv, CtlCommand* command, std::string* error) {
    if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        command->verb = "help";
        return true;
    }
    if (argc < 3) {
        *error = "give a control file and a command (see --help)";
        return false;
    }
    CtlCommand c;
    c.path = argv[1];
    c.verb = argv[2];
    if (c.verb == "mac" || c.verb == "version" || c.verb == "mtu" || c.verb == "status") {
        if (argc != 3) {
            *error = "\"" + c.verb + "\" takes no options";
            return false;
        }
        *command = c;
        return true;
    }
    if (c.verb != "run") {
        *error = "unknown command \"" + c.verb + "\" (see --help)";
        return false;
    }
    RunOptions& r = c.run;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        // Moves i past the value, so the loop does not take it for an option. The next argument is
        // used whatever it looks like, even if it starts with a dash.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                *error = "option " + arg + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        // Always returns false, so that a branch can set the message and leave in one statement.
        auto bad = [&](const std::string& v, const char* form) {
            *error = "invalid value \"" + v + "\" for " + arg + ": give " + form;
            return false;
        };
        std::string v;
        if (arg == "--media") {
            if (!value(&v))
                return false;
            if (v != "up" && v != "down")
                return bad(v, "up or down");
            r.media_up = v == "up";
        } else if (arg == "--dhcp") {
            if (!value(&v))
                return false;
            auto parts = Split(v, ',');
            DhcpServerSettings d;
            uint64_t lease = 0;
            if (parts.size() != 4 || !ParseIpv4(parts[0], &d.client) ||
                !ParseIpv4(parts[1], &d.netmask) || !ParseIpv4(parts[2], &d.server) ||
                !ParseUnsigned(parts[3], 0xFFFFFFFFu, &lease)) {
                return bad(v,
                           "CLIENT,MASK,SERVER,LEASE such as 10.1.0.2,255.255.255.0,10.1.0.1,3600");
            }
            d.lease_seconds = uint32_t(lease);
            r.dhcp = d;
        } else if (arg == "--dhcp-router") {
            if (!value(&v))
                return false;
            Ipv4 a;
            if (!ParseIpv4(v, &a))
                return bad(v, "an IPv4 address");
            // The result is not looked at because it cannot be false: the code is 3 and the value
            // has 4 bytes. DHCP options add up in the order given, while repeating a setting such
            // as --media replaces the earlier one.
            AppendDhcpOption(&r.dhcp_options, 3, {a.begin(), a.end()});
            r.dhcp_options_given = true;
        } else if (arg == "--dhcp-dns") {
            if (!value(&v))
                return false;
            std::vector<uint8_t> list;
            for (const auto& part : Split(v, ',')) {
                Ipv4 a;
                if (!ParseIpv4(part, &a))
                    return bad(v, "IPv4 addresses separated by commas");
                list.insert(list.end(), a.begin(), a.end());
            }
            // Fails on length alone: 63 addresses make 252 bytes and fit, 64 make 256 and do not.
            if (!AppendDhcpOption(&r.dhcp_options, 6, list))
                return bad(v, "fewer addresses");
            r.dhcp_options_given = true;
        } else if (arg == "--dhcp-option") {
            if (!value(&v))
                return false;
            size_t colon = v.find(':');
            uint64_t code = 0;
            std::vector<uint8_t> bytes;
            // The order of the tests matters: the colon must be known before the text is cut at
            // it, and the option is appended last, once code and value have both been parsed. The
            // example in the message gives 7 value bytes, 9 with code and length.
            if (colon == std::string::npos || !ParseUnsigned(v.substr(0, colon), 254, &code) ||
                code == 0 || !ParseHex(v.substr(colon + 1), &bytes) ||
                !AppendDhcpOption(&r.dhcp_options, uint8_t(code), bytes)) {
                return bad(v, "CODE:HEX with a code of 1 to 254, such as 15:6578616d706c65");
            }
            r.dhcp_options_given = true;
        } else if (arg == "--p2p") {
            if (!value(&v))
                return false;
            std::array<Ipv4, 2> a;
            if (!ParseAddressList(v, 2, a.data()))
                return bad(v, "LOCAL,REMOTE IPv4 addresses");
            r.point_to_point = a;
        } else if (arg == "--subnet") {
            if (!value(&v))
                return false;
            std::array<Ipv4, 3> a;
            if (!ParseAddressList(v, 3, a.data()))
                return bad(v, "LOCAL,NETWORK,MASK");
            r.subnet = a;
        } else if (arg == "--udp-listen" || arg == "--udp-peer") {
            if (!value(&v))
                return false;
            sockaddr_in e;
            if (!ParseUdpEndpoint(v, &e))
                return bad(v, "ADDRESS:PORT");
            (arg == "--udp-listen" ? r.udp_listen : r.udp_peer) = e;
        } else if (arg == "--reflect") {
            r.reflect = true;
        } else if (arg == "--verbose" || arg == "-v") {
            r.verbose = true;
        } else {
            *error = "unknown option \"" + arg + "\" for run (see --help)";
            return false;
        }
    }
    // Checked after the loop because --dhcp may follow the options that depend on it.
    if (r.dhcp_options_given && !r.dhcp) {
        *error = "DHCP options need the DHCP server: give --dhcp too";
        return false;
    }
    // Counts the two bytes of code and length of each option too, so a single option can carry at
    // most 254 bytes of value here, one less than AppendDhcpOption takes.
    if (r.dhcp_options.size() > 256) {
        *error = "the DHCP options take " + std::to_string(r.dhcp_options.size()) +
                 " bytes; the adapter takes at most 256";
        return false;
    }
    if (r.point_to_point && r.subnet) {
        *error = "give --p2p or --subnet, not both";
        return false;
    }
    *command = c;
    return true;
}

}  // namespace qevhost
