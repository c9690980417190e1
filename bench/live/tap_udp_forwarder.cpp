// The baseline of the live-path benchmark: the least a tunnel can do without the adapter. It
// reads frames from a TAP interface and sends each as one UDP datagram to its peer, and writes
// every datagram it receives to the interface, one thread per direction.
//
//   tap_udp_forwarder --tap NAME --udp-listen ADDR:PORT --udp-peer ADDR:PORT [--mtu N]
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/qevctl/options.h"
#include "host/qevctl/udp_tunnel.h"
#include "host/qevhost/tap_interface.h"

int main(int argc, char** argv) {
    std::string tap_name;
    sockaddr_in listen{}, peer{};
    bool have_listen = false, have_peer = false;
    int mtu = 1500;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--tap") {
            tap_name = value;
        } else if (arg == "--udp-listen") {
            have_listen = qevhost::ParseUdpEndpoint(value, &listen);
        } else if (arg == "--udp-peer") {
            have_peer = qevhost::ParseUdpEndpoint(value, &peer);
        } else if (arg == "--mtu") {
            mtu = std::atoi(value.c_str());
        }
    }
    if (tap_name.empty() || !have_listen || !have_peer) {
        std::fprintf(stderr,
                     "usage: tap_udp_forwarder --tap NAME --udp-listen ADDR:PORT "
                     "--udp-peer ADDR:PORT [--mtu N]\n");
        return 2;
    }
    std::string error;
    auto tap = qevhost::TapInterface::Create(tap_name, &error);
    if (!tap || !tap->SetMtu(mtu, &error) || !tap->SetCarrier(true, &error)) {
        std::fprintf(stderr, "tap_udp_forwarder: %s\n", error.c_str());
        return 1;
    }
    int udp = qevhost::OpenUdpSocket(listen, &error);
    if (udp < 0) {
        std::fprintf(stderr, "tap_udp_forwarder: %s\n", error.c_str());
        return 1;
    }
    std::printf("tap_udp_forwarder: %s ready\n", tap->name().c_str());
    std::fflush(stdout);

    std::thread out([&] {
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            ssize_t n = read(tap->fd(), buffer.data(), buffer.size());
            if (n < 0)
                return;
            sendto(udp, buffer.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&peer),
                   sizeof(peer));
        }
    });
    std::thread in([&] {
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            ssize_t n = recv(udp, buffer.data(), buffer.size(), 0);
            if (n < 0)
                return;
            tap->Write(buffer.data(), size_t(n));
        }
    });
    // Killed by the benchmark when it is done; the interface goes with the process.
    out.join();
    in.join();
    return 0;
}
