// Command-line options of qevhost and the checks on the values that become registry values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qevhost {

using MacBytes = std::array<uint8_t, 6>;

struct HostOptions {
    std::string name;  // braced GUID
    bool name_generated = false;
    std::optional<int32_t> mtu;
    bool media_always_connected = false;
    bool allow_non_admin = false;
    std::optional<std::string> mac;  // as given; validated
    std::string tap = "qev0";
    std::string dir = "/run/qev";
    unsigned processors = 2;
    std::string capture;  // empty: no capture
    std::string driver;   // empty: next to the binary
    bool help = false;
};

// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, hex digits of either case.
bool IsBracedGuid(const std::string& text);
// A random (version 4) GUID in braces, upper case.
std::string GenerateGuid();

// Six bytes as xx:xx:xx:xx:xx:xx, with ':', '-' or '.' as the one separator, or as 12 hex
// digits. Fails on anything else, and on a multicast or all-zero address, which no Ethernet
// interface takes. *error says why.
bool ParseMacText(const std::string& text, MacBytes* mac, std::string* error);
std::string FormatMac(const uint8_t* mac);

// Parses argv. On failure returns false with a message for the user.
bool ParseHostOptions(int argc, char** argv, HostOptions* options, std::string* error);
const char* HostUsage();

}  // namespace qevhost
