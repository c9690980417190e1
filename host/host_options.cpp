/*
 * Turns the command line of qevhost into a HostOptions and checks each value that has a fixed form
 * or range. ParseHostOptions walks the arguments and hands values to the helpers: IsBracedGuid for
 * names, ParseMacText for addresses and ParseInteger for numbers. When no name was given it takes
 * one from GenerateGuid. Failures come back as false with a message for the user, and results are
 * written to the caller only on success.
 */
#include "host/host_options.h"

#include <sys/random.h>

#include <net/if.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qevhost {
namespace {

// Returns -1 for anything but a hex digit, so callers test the sign before they trust the value.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool ParseInteger(const std::string& text, long long low, long long high, long long* value) {
    if (text.empty())
        return false;
    // strtoll reports overflow only through errno and never clears it, so an old error would make
    // a good number fail.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // The end check rejects trailing text such as "5x". Leading blanks and a sign are accepted, as
    // strtoll skips or reads them.
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return false;
    *value = v;
    return true;
}

}  // namespace

bool IsBracedGuid(const std::string& text) {
    static const char kPattern[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    // sizeof counts the closing NUL, so the text must have exactly 38 characters: 32 digits, four
    // dashes and two braces. With the lengths equal, the loop can index both strings by the same
    // i.
    if (text.size() != sizeof(kPattern) - 1)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (kPattern[i] == 'x') {
            if (HexValue(text[i]) < 0)
                return false;
        } else if (text[i] != kPattern[i]) {
            return false;
        }
    }
    return true;
}

std::string GenerateGuid() {
    uint8_t b[16];
    size_t got = 0;
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes
    // on from where it stopped.
    while (got < sizeof(b)) {
        ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    if (got < sizeof(b)) {
        // getrandom is always there on the kernels we run on; this only keeps the name unique
        // enough if it is not.
        for (size_t i = got; i < sizeof(b); ++i)
            b[i] = uint8_t(std::rand());
    }
    // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
    // variant, binary 10: 0xAB turns into 0x4B, and 0xFF into 0xBF. The other bits stay random.
    b[6] = uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);
    char text[40];
    std::snprintf(text, sizeof(text),
                  "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

// The length picks the form: 12 characters are bare digits, 17 are pairs with separators, and any
// other length leaves ok false. *mac is written only after all checks have passed.
bool ParseMacText(const std::string& text, MacBytes* mac, std::string* error) {
    MacBytes bytes{};
    bool ok = false;
    if (text.size() == 12) {
        ok = true;
        for (size_t i = 0; i < 6 && ok; ++i) {
            int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
            ok = hi >= 0 && lo >= 0;
            // Also runs when a digit was bad, but ok is false by then and bytes is thrown away.
            bytes[i] = uint8_t(hi * 16 + lo);
        }
    } else if (text.size() == 17) {
        // The third character sets the separator for the whole address, so "00:ff-12:34:56:78"
        // fails at the second pair.
        char separator = text[2];
        ok = separator == ':' || separator == '-' || separator == '.';
        for (size_t i = 0; i < 6 && ok; ++i) {
            int hi = HexValue(text[3 * i]), lo = HexValue(text[3 * i + 1]);
            // The last pair has no separator after it: for i = 5 the index would be 17, just past
            // the text.
            ok = hi >= 0 && lo >= 0 && (i == 5 || text[3 * i + 2] == separator);
            bytes[i] = uint8_t(hi * 16 + lo);
        }
    }
    if (!ok) {
        *error = "invalid MAC address \"" + text +
                 "\": give six hex bytes as 00:ff:12:34:56:78, 00-FF-12-34-56-78 or 00ff12345678";
        return false;
    }
    // The lowest bit of the first byte marks a group address: 01:... is refused, 02:... passes.
    if (bytes[0] & 1) {
        *error = "invalid MAC address \"" + text + "\": it is a multicast address";
        return false;
    }
    bool zero = true;
    for (uint8_t b : bytes)
        zero = zero && b == 0;
    if (zero) {
        *error = "invalid MAC address \"" + text + "\": it is all zeros";
        return false;
    }
    *mac = bytes;
    return true;
}

std::string FormatMac(const uint8_t* mac) {
    // 17 characters and the closing NUL.
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

const char* HostUsage() {
    return "usage: qevhost [options]\n"
           "Runs the qev adapter on a Linux TAP interface and serves its control device as\n"
           "the file <dir>/{GUID}.qev. Stops on SIGINT or SIGTERM.\n"
           "\n"
           "  --name {GUID}            adapter name, a braced GUID (generated when not given)\n"
           "  --mtu N                  MTU registry value (the adapter keeps it in 576..65536)\n"
           "  --media-always-connected media connected at all times (MediaStatus 1)\n"
           "  --allow-non-admin        every user may open the control file (AllowNonAdmin 1)\n"
           "  --mac MAC                MAC address, e.g. 00:ff:12:34:56:78 (else derived)\n"
           "  --tap NAME               TAP interface to create (default qev0)\n"
           "  --dir DIR                folder of control files, a FUSE mount (default /run/qev)\n"
           "  --processors N           emulated processors (default 2)\n"
           "  --capture FILE           write a pcap capture of the control device's traffic\n"
           "  --driver PATH            driver image (default: libqevdrv.so next to qevhost)\n"
           "  -h, --help               this text\n"
           "\n"
           "In a network namespace NS, run it as \"nsenter --net=/run/netns/NS qevhost ...\":\n"
           "\"ip netns exec\" also gives it a mount namespace of its own, where the control\n"
           "folder is seen by no other process. A folder in use by another qevhost is refused.\n";
}

// Collects into a local copy that reaches *options only at the end, so a failed parse leaves the
// caller's options as they were. When an option is repeated, the last value wins.
bool ParseHostOptions(int argc, char** argv, HostOptions* options, std::string* error) {
    HostOptions o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_inline = false;
        // Splits "--mtu=1500" into "--mtu" and "1500". has_inline is kept apart from value so that
        // "--tap=" counts as an empty value given, not as one to fetch from the next argument.
        if (arg.rfind("--", 0) == 0) {
            size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                has_inline = true;
            }
        }
        // Fetches the option's value, either the inline one or the next argument. In the second
        // case it advances the loop's own i, so the value is not parsed as an option afterwards.
        // The next argument is taken whatever it looks like: "--capture --mtu" captures to a file
        // named "--mtu".
        auto take = [&](std::string* out) {
            if (has_inline) {
                *out = value;
                return true;
            }
            if (i + 1 >= argc) {
                *error = "option " + arg + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        // Refuses an inline value on a switch, so "--allow-non-admin=0" is an error and does not
        // turn the switch on.
        auto flag = [&]() {
            if (has_inline) {
                *error = "option " + arg + " takes no value";
                return false;
            }
            return true;
        };
        std::string v;
        if (arg == "-h" || arg == "--help") {
            // Parsing goes on, so a bad argument after --help still fails the whole call.
            o.help = true;
        } else if (arg == "--name") {
            if (!take(&v))
                return false;
            if (!IsBracedGuid(v)) {
                *error = "invalid adapter name \"" + v +
                         "\": give a braced GUID such as {0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D9}";
                return false;
            }
            o.name = v;
        } else if (arg == "--mtu") {
            if (!take(&v))
                return false;
            long long n = 0;
            // Checks only that the number fits int32_t, which makes the cast below exact; values
            // outside the adapter's range are let through here.
            if (!ParseInteger(v, INT32_MIN, INT32_MAX, &n)) {
                *error = "invalid MTU \"" + v + "\": give a whole number";
                return false;
            }
            o.mtu = int32_t(n);
        } else if (arg == "--media-always-connected") {
            if (!flag())
                return false;
            o.media_always_connected = true;
        } else if (arg == "--allow-non-admin") {
            if (!flag())
                return false;
            o.allow_non_admin = true;
        } else if (arg == "--mac") {
            if (!take(&v))
                return false;
            // Parsed only to validate it; the option keeps the text as the user typed it.
            MacBytes mac;
            if (!ParseMacText(v, &mac, error))
                return false;
            o.mac = v;
        } else if (arg == "--tap") {
            if (!take(&v))
                return false;
            // The kernel takes a '%' as a template and picks a free name in its place: the
            // interface would not be the one asked for.
            if (v.empty() || v.size() >= IFNAMSIZ ||
                v.find_first_of("/% \t\n:") != std::string::npos || v == "." || v == "..") {
                *error = "invalid interface name \"" + v + "\": 1 to " +
                         std::to_string(IFNAMSIZ - 1) + " characters, no '/', '%', ':' or blank";
                return false;
            }
            o.tap = v;
        } else if (arg == "--dir") {
            if (!take(&v))
                return false;
            if (v.empty()) {
                *error = "the control folder must not be empty";
                return false;
            }
            o.dir = v;
        } else if (arg == "--processors") {
            if (!take(&v))
                return false;
            long long n = 0;
            if (!ParseInteger(v, 1, 64, &n)) {
                *error = "invalid processor count \"" + v + "\": give 1 to 64";
                return false;
            }
            o.processors = unsigned(n);
        } else if (arg == "--capture") {
            if (!take(&v))
                return false;
            o.capture = v;
        } else if (arg == "--driver") {
            if (!take(&v))
                return false;
            o.driver = v;
        } else {
            *error = "unknown argument \"" + std::string(argv[i]) + "\" (see --help)";
            return false;
        }
    }
    // An empty name can only mean that --name was absent, since IsBracedGuid refuses empty text.
    // name_generated lets the caller tell a made-up name from a given one.
    if (o.name.empty()) {
        o.name = GenerateGuid();
        o.name_generated = true;
    }
    *options = o;
    return true;
}

}  // namespace qevhost
