// Command-line options of qevctl.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qevhost {

using Ipv4 = std::array<uint8_t, 4>;  // network order, as the adapter takes it

bool ParseIpv4(const std::string& text, Ipv4* address);
// ADDRESS:PORT
bool ParseUdpEndpoint(const std::string& text, sockaddr_in* endpoint);

struct DhcpServerSettings {
    Ipv4 client{}, netmask{}, server{};
    uint32_t lease_seconds = 0;
};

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
    bool verbose = false;
};

struct CtlCommand {
    std::string path;
    std::string verb;  // mac, version, mtu, status, run
    RunOptions run;
};

// Appends one DHCP option; false when the value does not fit an option (255 bytes).
bool AppendDhcpOption(std::vector<uint8_t>* options, uint8_t code,
                      const std::vector<uint8_t>& value);

bool ParseCtlCommand(int argc, char** argv, CtlCommand* command, std::string* error);
const char* CtlUsage();

}  // namespace qevhost
