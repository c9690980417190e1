/*
 * Opens the bound IPv4 datagram socket of a tunnel, and compares and prints endpoints; the caller
 * owns the descriptor it gets and must close it.
 */
#include "host/qevctl/udp_tunnel.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qevhost {
namespace {

void SetBuffer(int fd, int forced, int plain) {
    int size = kTunnelSocketBuffer;
    // The forced option needs CAP_NET_ADMIN; without it the system's maximum applies.
    if (setsockopt(fd, SOL_SOCKET, forced, &size, sizeof(size)) != 0)
        setsockopt(fd, SOL_SOCKET, plain, &size, sizeof(size));
}

}  // namespace

int OpenUdpSocket(const sockaddr_in& local, std::string* error) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("cannot open a UDP socket: ") + std::strerror(errno);
        return -1;
    }
    // The buffers are set before bind, so they are in place when the first datagram can arrive.
    SetBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
    SetBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        *error =
            "cannot bind the UDP socket to " + FormatEndpoint(local) + ": " + std::strerror(errno);
        // The message is built before this close, which may change errno.
        close(fd);
        return -1;
    }
    return fd;
}

bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    // Both sides are in network byte order, so equality needs no conversion. The family and
    // padding are not compared.
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

std::string FormatEndpoint(const sockaddr_in& endpoint) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &endpoint.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(endpoint.sin_port));
}

}  // namespace qevhost
