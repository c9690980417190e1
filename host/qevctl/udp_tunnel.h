// The UDP side of a tunnel process: one datagram per frame.
#pragma once

#include <netinet/in.h>

#include <string>

namespace qevhost {

// Socket buffers of a tunnel: a burst at line rate must not overflow the default ones.
constexpr int kTunnelSocketBuffer = 4 << 20;

// A UDP socket bound to `local`, with buffers of kTunnelSocketBuffer bytes (forced beyond the
// system's limit when the caller may). -1 with *error set on failure.
int OpenUdpSocket(const sockaddr_in& local, std::string* error);

bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b);
std::string FormatEndpoint(const sockaddr_in& endpoint);

}  // namespace qevhost
