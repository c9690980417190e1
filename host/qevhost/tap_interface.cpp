/*
 * Creates a Linux TAP interface, sets its address, MTU and carrier, and writes Ethernet frames to
 * it. Create attaches a descriptor of the tun device to a name, and the object then owns that
 * descriptor until its destructor closes it. Carrier changes and frames go through the descriptor,
 * while address and MTU go by name through a short-lived socket. The setup calls report failure as
 * false or null with a message in *error; Write leaves errno to its caller.
 */
#include "host/qevhost/tap_interface.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef TUNSETCARRIER
#define TUNSETCARRIER _IOW('T', 226, int)
#endif

namespace qevhost {
namespace {

std::string Because(int error) {
    return std::strerror(error);
}

// Interface ioctls that the TAP file descriptor does not take go through a socket of the
// same network namespace.
bool InterfaceIoctl(unsigned long request, ifreq* ifr, std::string* error, const char* what) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *error = std::string("cannot ") + what + ": socket: " + Because(errno);
        return false;
    }
    int rc = ioctl(s, request, ifr);
    // Kept before close, which may overwrite errno.
    int saved = errno;
    close(s);
    if (rc < 0) {
        *error = std::string("cannot ") + what + " of " + ifr->ifr_name + ": " + Because(saved);
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<TapInterface> TapInterface::Create(const std::string& name, std::string* error) {
    const std::string prefix = "cannot create TAP interface " + name + ": ";
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT || e == ENODEV || e == ENXIO) {
            *error = prefix + "/dev/net/tun is missing (load the tun module, or give the " +
                     "container the device)";
        } else if (e == EACCES || e == EPERM) {
            *error = prefix + "no access to /dev/net/tun (" + Because(e) + "): run as root";
        } else {
            *error = prefix + "/dev/net/tun: " + Because(e);
        }
        return nullptr;
    }
    ifreq ifr{};
    // IFF_NO_PI leaves out the packet information header, so reads and writes carry bare Ethernet
    // frames. IFF_TUN_EXCL makes the attach fail when the name is taken, instead of joining an
    // existing interface.
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_TUN_EXCL;
    // The zeroed struct and the limit of IFNAMSIZ - 1 bytes keep the name terminated.
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        int e = errno;
        close(fd);
        if (e == EPERM || e == EACCES) {
            *error = prefix + "not permitted: run as root (it needs CAP_NET_ADMIN)";
        } else if (e == EBUSY || e == EEXIST) {
            *error = prefix + "an interface of that name already exists";
        } else if (e == EINVAL) {
            *error = prefix + "the name is not valid for an interface";
        } else {
            *error = prefix + Because(e);
        }
        return nullptr;
    }
    // The name comes from ifr because the kernel writes back the one it gave: a request for
    // "tap%d" may return as "tap0".
    return std::unique_ptr<TapInterface>(new TapInterface(fd, ifr.ifr_name));
}

TapInterface::~TapInterface() {
    if (fd_ >= 0)
        close(fd_);
}

bool TapInterface::SetMacAddress(const uint8_t mac[6], std::string* error) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
    return InterfaceIoctl(SIOCSIFHWADDR, &ifr, error, "set the MAC address");
}

bool TapInterface::SetMtu(int mtu, std::string* error) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    ifr.ifr_mtu = mtu;
    return InterfaceIoctl(SIOCSIFMTU, &ifr, error, "set the MTU");
}

bool TapInterface::SetCarrier(bool on, std::string* error) {
    int value = on ? 1 : 0;
    if (ioctl(fd_, TUNSETCARRIER, &value) < 0) {
        *error = "cannot switch the carrier of " + name_ + ": " + Because(errno);
        return false;
    }
    return true;
}

// Repeats only a write cut off by a signal; other failures return at once as a negative count with
// errno set.
ssize_t TapInterface::Write(const uint8_t* frame, size_t length) {
    ssize_t n;
    do {
        n = write(fd_, frame, length);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace qevhost
