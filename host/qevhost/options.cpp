/*
 * Turns qevhost's command line into a HostOptions and holds the text rules for adapter names, MAC
 * addresses and interface names. Each text rule is a function that returns an empty string for
 * good input and the message to show otherwise, the form in which CLI11 takes a validator, so bad
 * values are refused during parsing. ParseHostOptions fills a local copy, parses, then derives
 * what depends on other options or on an option's absence, and hands the copy over last. The GUID
 * and MAC helpers keep no state.
 */
#include "host/qevhost/options.h"

#include <net/if.h>
#include <uuid/uuid.h>

#include <cstdio>
#include <cstring>

namespace qevhost {
namespace {

// Returns 0 to 15, or -1 for a character that is no hex digit; callers must test for the negative
// value before they use the result.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// Takes exactly 38 characters, hex digits in either case. The form alone is checked, not the
// version or variant bits inside the GUID.
bool IsBracedGuid(const std::string& text) {
    static const char kPattern[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    // The array's size counts its terminating zero, hence the minus one. Equal lengths also keep
    // both indexes of the loop in range.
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
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters of the GUID and the terminating zero.
    char text[37];
    uuid_unparse_upper(id, text);
    return "{" + std::string(text) + "}";
}

// Leaves *mac untouched on failure and *error untouched on success. The text's length picks the
// form: 12 characters are bare digits, 17 are pairs with separators, and other lengths leave ok
// false.
bool ParseMacText(const std::string& text, MacBytes* mac, std::string* error) {
    MacBytes bytes{};
    bool ok = false;
    if (text.size() == 12) {
        ok = true;
        for (size_t i = 0; i < 6 && ok; ++i) {
            // Byte i is made of digits 2i and 2i+1: "ff" at i = 1 comes from characters 2 and 3
            // and gives 15 * 16 + 15 = 255.
            int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
            ok = hi >= 0 && lo >= 0;
            // With a bad digit this value is meaningless, but ok is false by then, so the loop
            // ends and bytes is never handed out.
            bytes[i] = uint8_t(hi * 16 + lo);
        }
    } else if (text.size() == 17) {
        // The first separator sets the one that all later ones must equal, so 00:ff-12:34:56:78 is
        // refused.
        char separator = text[2];
        ok = separator == ':' || separator == '-' || separator == '.';
        for (size_t i = 0; i < 6 && ok; ++i) {
            int hi = HexValue(text[3 * i]), lo = HexValue(text[3 * i + 1]);
            // The last pair, characters 15 and 16, has no separator after it; index 17 would be
            // past the text.
            ok = hi >= 0 && lo >= 0 && (i == 5 || text[3 * i + 2] == separator);
            bytes[i] = uint8_t(hi * 16 + lo);
        }
    }
    if (!ok) {
        *error = "invalid MAC address \"" + text +
                 "\": give six hex bytes as 00:ff:12:34:56:78, 00-FF-12-34-56-78 or 00ff12345678";
        return false;
    }
    // The lowest bit of the first byte marks a group address, broadcast included: 01 and ff are
    // refused, 00 and 02 pass.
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

// Reads six bytes from mac. The text is lower case with colons, a form that ParseMacText reads
// back.
std::string FormatMac(const uint8_t* mac) {
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

std::string DefaultControlFolder(const std::string& tap) {
    return std::string(kControlRoot) + "/" + tap;
}

namespace {

std::string CheckGuid(const std::string& text) {
    if (IsBracedGuid(text))
        return "";
    return "invalid adapter name \"" + text +
           "\": give a braced GUID such as {0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D9}";
}

// Parses for the message alone and drops the bytes.
std::string CheckMac(const std::string& text) {
    MacBytes mac;
    std::string error;
    return ParseMacText(text, &mac, &error) ? "" : error;
}

// IFNAMSIZ counts the terminating zero, so a name may have one character less. "." and ".." have
// no forbidden character but would name the control root itself or its parent.
std::string CheckTapName(const std::string& text) {
    // The kernel takes a '%' as a template and picks a free name in its place: the interface
    // would not be the one asked for. The name is also a folder's name under /run/qev.
    if (text.empty() || text.size() >= IFNAMSIZ ||
        text.find_first_of("/% \t\n:") != std::string::npos || text == "." || text == "..") {
        return "invalid interface name \"" + text + "\": 1 to " + std::to_string(IFNAMSIZ - 1) +
               " characters, no '/', '%', ':' or blank";
    }
    return "";
}

std::string CheckNotEmpty(const std::string& text) {
    return text.empty() ? "an empty path" : "";
}

const char kDescription[] =
    "Runs the qev adapter on a new Linux TAP interface and serves its control device as the file "
    "DIR/{GUID}.qev. Frames Linux transmits on the interface go to the adapter, frames the "
    "adapter receives are written to it, and its media state is the interface's carrier. An MTU "
    "set on the interface by hand is reported, and frames larger than the adapter takes are "
    "refused and counted; a deleted interface stops qevhost.\n"
    "SIGINT, SIGTERM and SIGHUP halt the adapter and unload the driver; SIGUSR1 prints qevhost's "
    "counters. Under a service manager it says when it is ready (sd_notify READY=1, once the "
    "control file is there); qevhost@.service runs one adapter for each interface.\n"
    "In a network namespace NS, run it as \"nsenter --net=/run/netns/NS qevhost ...\": \"ip "
    "netns exec\" also gives it a mount namespace of its own, where the control folder is seen "
    "by no other process. A folder in use by another qevhost, or holding files, is refused.";

const char kExitStatus[] =
    "  0  stopped by a signal, the driver unloaded with nothing left behind\n"
    "  1  could not start (nothing it made is left behind), or stopped because the\n"
    "     interface was deleted\n"
    "  2  a bad command line\n"
    "  3  the driver left memory allocated, or the verifier found a fault\n";

const char kFooter[] =
    "Files:\n"
    "  /run/qev/TAP/{GUID}.qev     the control file, in the default folder of the\n"
    "                              interface TAP\n"
    "  /run/qev/{GUID}.qev         a link to it, beside the default folders\n"
    "  DIR/{GUID}.qev              the control file, with --dir\n"
    "  /dev/net/tun, /dev/fuse     the devices qevhost needs (run it as root)\n"
    "\n"
    "Examples:\n"
    "  $ qevhost --tap qev0 --mtu 9000 &\n"
    "  $ qevctl /run/qev/qev0/*.qev run --p2p 10.2.0.2,10.2.0.1\n";

}  // namespace

// Writes *options only when the result is Parsed::Run; on any other result the caller's options
// stay as they were.
ParseResult ParseHostOptions(int argc, char** argv, HostOptions* options) {
    HostOptions o;
    CLI::App app(kDescription, "qevhost");
    Prepare(&app, "Usage: qevhost [OPTIONS]\n", kExitStatus, kFooter);
    app.add_option("--name", o.name, "the adapter's name, a braced GUID (generated when not given)")
        ->type_name("{GUID}")
        ->check(CLI::Validator(CheckGuid, ""));
    app.add_option("--tap", o.tap, "the TAP interface to create (default qev0)")
        ->type_name("NAME")
        ->check(CLI::Validator(CheckTapName, ""));
    app.add_option("--dir", o.dir,
                   "the folder of the control file, a FUSE mount (default /run/qev/TAP)")
        ->type_name("DIR")
        ->check(CLI::Validator(CheckNotEmpty, ""));
    // Parsed apart from o.mtu, which keeps its initial value unless the option was given.
    long long mtu = 0;
    CLI::Option* mtu_option =
        app.add_option("--mtu", mtu,
                       "MTU, " + std::to_string(kLowestMtu) + " to " +
                           std::to_string(kHighestMtuValue) +
                           " (default 1500); the adapter keeps at most 65536, the interface 65521")
            ->type_name("N")
            ->check(WholeNumber(kLowestMtu, kHighestMtuValue));
    app.add_option("--mac", o.mac, "the MAC address, e.g. 00:ff:12:34:56:78 (else from the GUID)")
        ->type_name("MAC")
        ->check(CLI::Validator(CheckMac, ""));
    app.add_flag("--media-always-connected", o.media_always_connected,
                 "media connected at all times (MediaStatus 1)");
    app.add_flag("--allow-non-admin", o.allow_non_admin,
                 "every user may open the control file (AllowNonAdmin 1)");
    app.add_option("--processors", o.processors,
                   "emulated processors, 1 to " + std::to_string(kMostProcessors) + " (default 2)")
        ->type_name("N")
        ->check(WholeNumber(1, kMostProcessors));
    CLI::Option* capture =
        app.add_option("--capture", o.capture,
                       "write a pcap capture of the control device's traffic to FILE, which must "
                       "not exist yet")
            ->type_name("FILE")
            ->check(CLI::Validator(CheckNotEmpty, ""));
    // Refused without --capture, as there would be no file to replace.
    app.add_flag("--capture-overwrite", o.capture_overwrite,
                 "replace the capture file if it exists")
        ->needs(capture);
    app.add_option("--driver", o.driver,
                   "the driver image: the shared object (default: libqevdrv.so next to "
                   "qevhost) or a Windows x64 image (qev.sys)")
        ->type_name("PATH")
        ->check(CLI::Validator(CheckNotEmpty, ""));
    app.add_flag("-v,--verbose", o.verbose, "also give the NT status of a failure");

    ParseResult result = ParseWith(app, argc, argv);
    // Nothing below may run on a parse that ended otherwise, since the values may be incomplete.
    if (result.what != Parsed::Run)
        return result;
    if (mtu_option->count() > 0)
        o.mtu = mtu;
    // An empty --dir is refused by its validator, so an empty string here means that the option
    // was absent. This must be noted before the default fills the field in.
    o.dir_given = !o.dir.empty();
    // Waits until after the parse because the folder follows --tap, wherever that stood on the
    // command line: --tap qev1 gives the control root's folder qev1.
    if (!o.dir_given)
        o.dir = DefaultControlFolder(o.tap);
    // CheckGuid refuses an empty name, so empty means not given; name_generated lets later code
    // tell a random name from a chosen one.
    if (o.name.empty()) {
        o.name = GenerateGuid();
        o.name_generated = true;
    }
    *options = o;
    return result;
}

}  // namespace qevhost
