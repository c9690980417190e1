// qevctl: the process side of a qev adapter, from a shell.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/ctl_options.h"
#include "host/include/qev_control.h"
#include "host/packet_reflector.h"

using namespace qevhost;

namespace {

// Set by the signal handler and read by the loop in Run; volatile sig_atomic_t is a type a handler
// may write.
volatile sig_atomic_t g_stop = 0;
// The handler writes to [1] and Run polls [0]. A signal that comes after the loop has tested
// g_stop but before poll blocks still wakes it, because the byte is waiting in the pipe.
int g_wake_pipe[2] = {-1, -1};

// Uses only what a handler may call. The pipe does not block, so a full one cannot hang the
// handler; a byte is then waiting anyway. errno is put back because the interrupted code may be
// about to read it.
void OnStopSignal(int) {
    g_stop = 1;
    int saved = errno;
    ssize_t ignored = write(g_wake_pipe[1], "x", 1);
    (void)ignored;
    errno = saved;
}

const char* CodeName(uint32_t code) {
    switch (code) {
        case QEV_CTL_GET_MAC_ADDRESS:
            return "CtlGetMacAddress";
        case QEV_CTL_GET_VERSION:
            return "CtlGetVersion";
        case QEV_CTL_GET_MTU:
            return "CtlGetMtu";
        case QEV_CTL_GET_STATUS_TEXT:
            return "CtlGetStatusText";
        case QEV_CTL_SET_POINT_TO_POINT:
            return "CtlSetPointToPoint";
        case QEV_CTL_SET_MEDIA_STATE:
            return "CtlSetMediaState";
        case QEV_CTL_SET_DHCP_SERVER:
            return "CtlSetDhcpServer";
        case QEV_CTL_SET_DHCP_OPTIONS:
            return "CtlSetDhcpOptions";
        case QEV_CTL_SET_SUBNET:
            return "CtlSetSubnet";
        default:
            return "control code";
    }
}

// One control code. Returns false (with a message) when it fails.
bool Control(int fd, uint32_t code, const void* input, uint32_t input_length,
             uint32_t output_length, std::vector<uint8_t>* output, bool quiet_overflow = false) {
    // Zeroed so that status and information have known values even if the ioctl fails before
    // filling them. The input must fit request->input.
    auto request = std::make_unique<qev_control_request>();
    std::memset(request.get(), 0, sizeof(*request));
    request->code = code;
    request->input_length = input_length;
    if (input_length)
        std::memcpy(request->input, input, input_length);
    request->output_length = output_length;
    int rc = ioctl(fd, QEV_IOCTL_CONTROL, request.get());
    // errno is saved at once, before the copy below can change it.
    int error = rc < 0 ? errno : 0;
    if (output) {
        // The count reported back is capped at what was asked for: 600 reported for 512 asked
        // copies 512. The output is filled on failure too, which lets a caller with quiet_overflow
        // use a text that was cut short.
        size_t n = std::min<uint64_t>(request->information, output_length);
        output->assign(request->output, request->output + n);
    }
    if (error != 0 && !(quiet_overflow && error == EMSGSIZE)) {
        std::fprintf(stderr, "qevctl: %s failed: status 0x%08X (%s)\n", CodeName(code),
                     unsigned(request->status), std::strerror(error));
        return false;
    }
    return true;
}

std::string StatusText(int fd) {
    // Up to 512 bytes are taken, and an overflow counts as success, so a longer text arrives cut
    // rather than not at all. The result ends at the first zero byte, or at the end of the data if
    // there is none. An empty result means failure to the callers.
    std::vector<uint8_t> out;
    if (!Control(fd, QEV_CTL_GET_STATUS_TEXT, nullptr, 0, 512, &out, true))
        return "";
    std::string text(out.begin(), out.end());
    return text.substr(0, text.find('\0'));
}

// The caller closes the descriptor. On -1 the message is already printed, so callers just return
// their exit code.
int OpenDevice(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == EBUSY) {
            std::fprintf(stderr, "qevctl: %s: the device is already open (%s)\n", path.c_str(),
                         std::strerror(e));
        } else {
            std::fprintf(stderr, "qevctl: %s: %s\n", path.c_str(), std::strerror(e));
        }
    }
    return fd;
}

// Opens the device for one question and closes it again. An answer of the wrong size counts as a
// failure, with exit code 1. Verbs not named here end in the status branch, so main must take out
// "help" and "run" first.
int Query(const CtlCommand& command) {
    int fd = OpenDevice(command.path);
    if (fd < 0)
        return 1;
    std::vector<uint8_t> out;
    int rc = 0;
    if (command.verb == "mac") {
        if (Control(fd, QEV_CTL_GET_MAC_ADDRESS, nullptr, 0, 6, &out) && out.size() == 6) {
            std::printf("%02x:%02x:%02x:%02x:%02x:%02x\n", out[0], out[1], out[2], out[3], out[4],
                        out[5]);
        } else {
            rc = 1;
        }
    } else if (command.verb == "version") {
        if (Control(fd, QEV_CTL_GET_VERSION, nullptr, 0, 12, &out) && out.size() == 12) {
            uint32_t v[3];
            // Copied rather than cast, since the bytes of the vector are not uint32_t objects. The
            // numbers are taken in the byte order of the host.
            std::memcpy(v, out.data(), 12);
            std::printf("%u.%u.%u\n", v[0], v[1], v[2]);
        } else {
            rc = 1;
        }
    } else if (command.verb == "mtu") {
        if (Control(fd, QEV_CTL_GET_MTU, nullptr, 0, 4, &out) && out.size() == 4) {
            uint32_t mtu;
            std::memcpy(&mtu, out.data(), 4);
            std::printf("%u\n", mtu);
        } else {
            rc = 1;
        }
    } else {
        std::string text = StatusText(fd);
        if (text.empty()) {
            rc = 1;
        } else {
            std::printf("%s\n", text.c_str());
        }
    }
    close(fd);
    return rc;
}

// Sends the settings that were given and leaves the others alone. It stops at the first failure,
// and settings sent before it are not taken back here.
bool ApplySettings(int fd, const RunOptions& r) {
    if (r.point_to_point) {
        // Two IPv4 addresses of 4 bytes, back to back, in the order the options hold them.
        uint8_t in[8];
        std::memcpy(in, (*r.point_to_point)[0].data(), 4);
        std::memcpy(in + 4, (*r.point_to_point)[1].data(), 4);
        if (!Control(fd, QEV_CTL_SET_POINT_TO_POINT, in, 8, 0, nullptr))
            return false;
    }
    if (r.subnet) {
        uint8_t in[12];
        // The three addresses go to offsets 0, 4 and 8.
        for (int i = 0; i < 3; ++i)
            std::memcpy(in + 4 * i, (*r.subnet)[i].data(), 4);
        if (!Control(fd, QEV_CTL_SET_SUBNET, in, 12, 0, nullptr))
            return false;
    }
    if (r.dhcp) {
        uint8_t in[16];
        std::memcpy(in, r.dhcp->client.data(), 4);
        std::memcpy(in + 4, r.dhcp->netmask.data(), 4);
        std::memcpy(in + 8, r.dhcp->server.data(), 4);
        uint32_t lease = r.dhcp->lease_seconds;  // little-endian, as the adapter reads it
        // The lowest byte goes first on any host: 3600 is 0x0E10, so in[12] is 0x10, in[13] is
        // 0x0E and the last two are 0.
        for (int i = 0; i < 4; ++i)
            in[12 + i] = uint8_t(lease >> (8 * i));
        if (!Control(fd, QEV_CTL_SET_DHCP_SERVER, in, 16, 0, nullptr))
            return false;
        // Extra options are sent after the server's settings, and not at all when no DHCP server
        // was asked for.
        if (!r.dhcp_options.empty() && !Control(fd, QEV_CTL_SET_DHCP_OPTIONS, r.dhcp_options.data(),
                                                uint32_t(r.dhcp_options.size()), 0, nullptr)) {
            return false;
        }
    }
    // Media last, so that the operating system finds everything in place when the link
    // comes up.
    if (r.media_up) {
        // An unset media_up sends nothing; "down" is sent explicitly as 0.
        uint8_t in[4] = {uint8_t(*r.media_up ? 1 : 0), 0, 0, 0};
        if (!Control(fd, QEV_CTL_SET_MEDIA_STATE, in, 4, 0, nullptr))
            return false;
    }
    return true;
}

// Shows the full length but at most the first 24 bytes, which keeps each frame on one line.
void PrintFrame(const char* direction, const uint8_t* frame, size_t length) {
    std::printf("%s %zu:", direction, length);
    for (size_t i = 0; i < length && i < 24; ++i)
        std::printf(" %02x", frame[i]);
    std::printf("\n");
}

// False means that the device is gone and the loop must end. Other failures concern this frame
// alone: they are counted and the caller carries on.
bool WriteFrame(int fd, const uint8_t* frame, size_t length, uint64_t* errors) {
    ssize_t n = write(fd, frame, length);
    if (n < 0) {
        if (errno == ENODEV || errno == ENOTCONN || errno == EBADF)
            return false;
        ++*errors;
    }
    return true;
}

// Sets up the signals, the device, its settings and the optional socket, then moves frames in one
// thread until a stop signal or a fatal error. The device stays open throughout.
int Run(const CtlCommand& command) {
    const RunOptions& r = command.run;
    // The pipe has to exist before the handlers are installed, because they write to it.
    if (pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("qevctl: pipe");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked call returns at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int fd = OpenDevice(command.path);
    if (fd < 0)
        return 1;
    if (!ApplySettings(fd, r)) {
        close(fd);
        return 1;
    }

    // -1 means no UDP side; the loop and the cleanup test for it.
    int udp = -1;
    sockaddr_in peer{};
    bool have_peer = false;
    if (r.udp_listen || r.udp_peer) {
        udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Without a listening address the zeros bind to any local address and let the system
        // choose the port.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (r.udp_listen)
            local = *r.udp_listen;
        if (udp < 0 || bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            std::fprintf(stderr, "qevctl: cannot bind the UDP socket: %s\n", std::strerror(errno));
            close(fd);
            return 1;
        }
        if (r.udp_peer) {
            peer = *r.udp_peer;
            have_peer = true;
        }
    }
    // Either setting makes the adapter carry IP packets without an Ethernet header, and the echo
    // code is told which form to expect.
    const bool bare_ip = r.point_to_point || r.subnet;
    std::fprintf(stderr, "qevctl: running on %s%s%s; stop with Ctrl-C\n", command.path.c_str(),
                 bare_ip ? " (routed: bare IP packets)" : "",
                 r.reflect ? ", answering echo requests" : "");

    // Larger than the biggest UDP payload over IPv4, 65507 bytes. Both directions share the
    // buffer, so a frame must be passed on before the next is received.
    std::vector<uint8_t> buffer(65536), reply;
    uint64_t read_frames = 0, written = 0, reflected = 0, sent = 0, received = 0, errors = 0;
    int rc = 0;
    bool gone = false;
    while (!g_stop) {
        // The socket is last, so that a count of 2 leaves it out. The timeout of -1 waits without
        // limit, as the wake pipe ends the wait.
        pollfd fds[3] = {{fd, POLLIN, 0}, {g_wake_pipe[0], POLLIN, 0}, {udp, POLLIN, 0}};
        int n = poll(fds, udp >= 0 ? 3 : 2, -1);
        if (n < 0) {
            // Back to the loop condition, which sees g_stop if the signal was one of ours.
            if (errno == EINTR)
                continue;
            std::perror("qevctl: poll");
            rc = 1;
            break;
        }
        if (fds[1].revents)
            break;
        // Tested before reading. `gone` keeps the end of Run from asking a vanished device for its
        // status.
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            std::fprintf(stderr, "qevctl: the control file went away (qevhost stopped)\n");
            gone = true;
            rc = 1;
            break;
        }
        if (fds[0].revents & POLLIN) {
            ssize_t got = read(fd, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                // One frame that does not fit is counted and skipped. A datagram also waiting is
                // not lost: the next poll reports it again.
                if (errno == EMSGSIZE) {
                    ++errors;
                    continue;
                }
                std::fprintf(stderr, "qevctl: read: %s\n", std::strerror(errno));
                gone = errno == ENODEV || errno == ENOTCONN;
                rc = 1;
                break;
            }
            ++read_frames;
            if (r.verbose)
                PrintFrame("read", buffer.data(), size_t(got));
            // A frame answered here is not sent on over UDP as well. With no answer and no known
            // peer, the frame is dropped after being counted as read.
            if (r.reflect && ReflectEchoRequest(buffer.data(), size_t(got), !bare_ip, &reply)) {
                if (!WriteFrame(fd, reply.data(), reply.size(), &errors)) {
                    rc = 1;
                    break;
                }
                ++reflected;
                ++written;
            } else if (udp >= 0 && have_peer) {
                if (sendto(udp, buffer.data(), size_t(got), 0, reinterpret_cast<sockaddr*>(&peer),
                           sizeof(peer)) < 0) {
                    ++errors;
                } else {
                    ++sent;
                }
            }
        }
        if (udp >= 0 && (fds[2].revents & POLLIN)) {
            sockaddr_in from{};
            socklen_t from_length = sizeof(from);
            ssize_t got = recvfrom(udp, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
            // An empty datagram carries no frame, so it is neither counted nor allowed to change
            // the peer.
            if (got > 0) {
                ++received;
                // With no fixed peer, frames go to the sender of the latest datagram. Until the
                // first one arrives, have_peer is false and nothing is sent.
                if (!r.udp_peer) {
                    peer = from;
                    have_peer = true;
                }
                if (!WriteFrame(fd, buffer.data(), size_t(got), &errors)) {
                    rc = 1;
                    break;
                }
                ++written;
            }
        }
    }
    // The totals go to stderr, which leaves stdout to the frame dumps and the status text.
    std::fprintf(stderr,
                 "qevctl: %" PRIu64 " frames read, %" PRIu64 " written (%" PRIu64
                 " echo replies), %" PRIu64 " sent and %" PRIu64 " received over UDP, %" PRIu64
                 " errors\n",
                 read_frames, written, reflected, sent, received, errors);
    if (!gone) {
        std::string text = StatusText(fd);
        if (!text.empty())
            std::printf("%s\n", text.c_str());
    }
    std::fflush(stdout);
    close(fd);
    if (udp >= 0)
        close(udp);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering even into a pipe or file, so a reader sees each frame line as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CtlCommand command;
    std::string error;
    // Exit code 2 is kept for a bad command line; failures while working give 1.
    if (!ParseCtlCommand(argc, argv, &command, &error)) {
        std::fprintf(stderr, "qevctl: %s\n", error.c_str());
        return 2;
    }
    if (command.verb == "help") {
        std::fputs(CtlUsage(), stdout);
        return 0;
    }
    if (command.verb == "run")
        return Run(command);
    return Query(command);
}
