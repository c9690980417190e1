// Command-line options of qevhost and the checks on the values that become registry values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "host/common/command_line.h"

namespace qevhost {

using MacBytes = std::array<uint8_t, 6>;

// The MTU registry value: the adapter reads it as a signed 32-bit number and keeps it within its
// own range (576 to 65536); below 576 nothing sensible is meant.
constexpr long long kLowestMtu = 576;
constexpr long long kHighestMtuValue = INT32_MAX;
constexpr long long kMostProcessors = 64;

// Where the control folders are when --dir is not given: one folder per TAP interface, so that
// qevhosts that differ only in --tap each have their own.
constexpr char kControlRoot[] = "/run/qev";
std::string DefaultControlFolder(const std::string& tap);

struct HostOptions {
    std::string name;  // braced GUID
    bool name_generated = false;
    std::optional<int64_t> mtu;
    bool media_always_connected = false;
    bool allow_non_admin = false;
    std::optional<std::string> mac;  // as given; validated
    std::string tap = "qev0";
    std::string dir;         // the control folder: --dir, or DefaultControlFolder(tap)
    bool dir_given = false;  // else it is the default, and a link in kControlRoot names the file
    unsigned processors = 2;
    std::string capture;  // empty: no capture
    bool capture_overwrite = false;
    std::string driver;  // empty: next to the binary
    bool verbose = false;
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

// Parses argv into *options; a help or version text, or the reason for a refusal, comes back.
ParseResult ParseHostOptions(int argc, char** argv, HostOptions* options);

}  // namespace qevhost
