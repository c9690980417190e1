/*
 * Turns the kernel's link notifications into callbacks about one interface. Start subscribes to
 * them, resolves the name to an index and starts a thread, whose Loop waits on the netlink socket
 * and on an eventfd that ends it. OnMessage picks out the messages of that index and passes them
 * to Gone or Mtu, which suppress repeats and run the callbacks on that thread. When the socket has
 * lost messages, LookAgain asks for the present state and feeds the same two methods.
 */
#include "host/qevhost/interface_watch.h"

#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qevhost {

// Once the thread runs, it alone touches mtu and told_gone, so they need no lock.
struct InterfaceWatch::Impl {
    std::string name;
    unsigned index = 0;
    int mtu = 0;
    Events events;
    mnl_socket* socket = nullptr;
    int stop = -1;  // an eventfd: written to end the thread
    bool told_gone = false;
    std::thread thread;

    // Also cleans up after a Start that failed halfway, hence the checks. The thread is joined
    // before its descriptors are closed. A callback must not destroy the watch, as the thread
    // would then join itself.
    ~Impl() {
        if (thread.joinable()) {
            uint64_t one = 1;
            ssize_t ignored = write(stop, &one, sizeof(one));
            (void)ignored;
            thread.join();
        }
        if (socket)
            mnl_socket_close(socket);
        if (stop >= 0)
            close(stop);
    }

    // The flag also ends Loop, once the callback has returned. Without a gone callback it stays
    // false and the thread goes on.
    void Gone() {
        if (!told_gone && events.gone) {
            told_gone = true;
            events.gone();
        }
    }

    // The kernel sends link messages for other changes too, such as the carrier, so the value is
    // held against the last one: from 1500, a message with 1500 tells nothing, 1400 is told once.
    // Zero stands for a message without an MTU.
    void Mtu(int now) {
        if (now != mtu && now > 0) {
            mtu = now;
            if (events.mtu_changed)
                events.mtu_changed(now);
        }
    }

    // After a lost notification (the socket's queue overran): what the interface is now.
    void LookAgain() {
        // The name yields 0 when nothing bears it, and another index when a new interface took it
        // over; either way the watched one is gone from under that name.
        if (if_nametoindex(name.c_str()) != index) {
            Gone();
            return;
        }
        // The ioctl needs a socket of some kind to go through; nothing is sent on it.
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return;
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
        if (ioctl(s, SIOCGIFMTU, &ifr) == 0)
            Mtu(ifr.ifr_mtu);
        close(s);
    }

    static int OnAttribute(const nlattr* attribute, void* data) {
        auto* mtu = static_cast<int*>(data);
        // An attribute of the wrong size is passed over, which leaves the caller's zero in place.
        if (mnl_attr_get_type(attribute) == IFLA_MTU &&
            mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0) {
            *mtu = int(mnl_attr_get_u32(attribute));
        }
        return MNL_CB_OK;
    }

    static int OnMessage(const nlmsghdr* message, void* data) {
        auto* self = static_cast<Impl*>(data);
        if (message->nlmsg_type != RTM_NEWLINK && message->nlmsg_type != RTM_DELLINK)
            return MNL_CB_OK;
        const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
        // The link group reports every interface of the namespace, so the others are dropped here.
        if (unsigned(info->ifi_index) != self->index)
            return MNL_CB_OK;
        if (message->nlmsg_type == RTM_DELLINK) {
            self->Gone();
            return MNL_CB_OK;
        }
        int mtu = 0;
        mnl_attr_parse(message, sizeof(*info), OnAttribute, &mtu);
        self->Mtu(mtu);
        return MNL_CB_OK;
    }

    void Loop() {
        std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
        pollfd ready[2] = {{mnl_socket_get_fd(socket), POLLIN, 0}, {stop, POLLIN, 0}};
        while (!told_gone) {
            if (poll(ready, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // Looked at before the socket, so that a stop is not held up by messages still queued.
            if (ready[1].revents)
                return;
            ssize_t got = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == ENOBUFS)
                    LookAgain();
                else if (errno != EINTR && errno != EAGAIN)
                    return;
                continue;
            }
            // The zeros turn off libmnl's checks of sequence number and port, which suit replies
            // to a request and not notifications.
            mnl_cb_run(buffer.data(), size_t(got), 0, 0, OnMessage, this);
        }
    }
};

InterfaceWatch::InterfaceWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is complete, as unique_ptr needs that to delete it.
InterfaceWatch::~InterfaceWatch() = default;

std::unique_ptr<InterfaceWatch> InterfaceWatch::Start(const std::string& name, int mtu,
                                                      Events events, std::string* error) {
    auto impl = std::make_unique<Impl>();
    impl->name = name;
    impl->mtu = mtu;
    impl->events = std::move(events);
    impl->stop = eventfd(0, EFD_CLOEXEC);
    impl->socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (impl->stop < 0 || impl->socket == nullptr ||
        mnl_socket_bind(impl->socket, RTMGRP_LINK, MNL_SOCKET_AUTOPID) < 0) {
        *error = "cannot watch the interface " + name + " (rtnetlink): " + std::strerror(errno);
        return nullptr;
    }
    // Looked up once subscribed, so that a deletion in between is not missed.
    impl->index = if_nametoindex(name.c_str());
    if (impl->index == 0) {
        *error = "the interface " + name + " is gone";
        return nullptr;
    }
    // The Impl stays at its address when the unique_ptr is moved below, so the thread may keep
    // this pointer.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->Loop(); });
    return std::unique_ptr<InterfaceWatch>(new InterfaceWatch(std::move(impl)));
}

}  // namespace qevhost
