// Command-line options of qevctl.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/common/command_line.h"

namespace qevhost {

using Ipv4 = std::array<uint8_t, 4>;  // network order, as the adapter takes it

bool ParseIpv4(const std::string& text, Ipv4* address);
std::string FormatIpv4(const Ipv4& address);
// ADDRESS:PORT, the port from lowest_port to 65535.
bool ParseUdpEndpoint(const std::string& text, sockaddr_in* endpoint, unsigned lowest_port = 0);

struct DhcpServerSettings {
    Ipv4 client{}, netmask{}, server{};
    uint32_t lease_seconds = 0;
};

// Why a DHCP server with these settings would hand out a lease no client can use; "" when it
// is sound.
std::string CheckDhcpServer(const DhcpServerSettings& settings);
// Why a remote subnet is refused: a mask that is no run of ones, or a network with host bits.
std::string CheckSubnet(const Ipv4& network, const Ipv4& mask);

struct RunOptions {
    std::optional<bool> media_up;
    std::optional<DhcpServerSettings> dhcp;
    std::vector<uint8_t> dhcp_options;  // complete options: code, length, value
    bool dhcp_options_given = false;
    std::optional<std::array<Ipv4, 2>> point_to_point;  // local, remote
    std::optional<std::array<Ipv4, 3>> subnet;          // local, network, mask
    std::optional<sockaddr_in> udp_listen;
    std::optional<sockaddr_in> udp_peer;
    bool reflect = false;
    bool verbose = false;  // a line per frame read, and the NT status of a refused setting
};

// How `status` prints the status text: as the adapter gives it, field by field in words, or as
// JSON.
enum class StatusForm { Text, Explain, Json };

struct CtlCommand {
    std::string path;
    std::string verb;  // mac, version, mtu, status, run
    StatusForm status_form = StatusForm::Text;
    RunOptions run;
};

// Appends one DHCP option; false when the value does not fit an option (255 bytes).
bool AppendDhcpOption(std::vector<uint8_t>* options, uint8_t code,
                      const std::vector<uint8_t>& value);

// Parses argv into *command; a help or version text, or the reason for a refusal, comes back.
ParseResult ParseCtlCommand(int argc, char** argv, CtlCommand* command);
// The usage lines, printed after a refused command line.
const char* CtlUsage();

}  // namespace qevhost
