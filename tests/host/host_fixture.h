// What the tests of qevhost and qevctl share: the control file opened as a client would, a
// fixture that makes namespaces, hosts and qevctl processes, and small probes.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/include/qev_control.h"
#include "tests/host/host_harness.h"

namespace qevtest {

using Bytes = std::vector<uint8_t>;

constexpr char kMac[] = "00:ff:12:34:56:78";
constexpr char kRemoteMac[] = "00:ff:13:34:56:78";

// The control file opened directly, as any client would.
struct Device {
    explicit Device(const std::string& path, int flags = O_RDWR) {
        fd = open(path.c_str(), flags | O_CLOEXEC);
        error = fd < 0 ? errno : 0;
    }
    ~Device() { Close(); }
    void Close() {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    // Returns the errno of the ioctl (0 on success); *r holds what came back.
    int Control(uint32_t code, const Bytes& input, uint32_t output_length,
                qev_control_request* r) const {
        std::memset(r, 0, sizeof(*r));
        r->code = code;
        r->input_length = uint32_t(input.size());
        if (!input.empty())
            std::memcpy(r->input, input.data(), input.size());
        r->output_length = output_length;
        return ioctl(fd, QEV_IOCTL_CONTROL, r) < 0 ? errno : 0;
    }
    int SetMedia(bool up) const {
        qev_control_request r;
        return Control(QEV_CTL_SET_MEDIA_STATE, {uint8_t(up ? 1 : 0), 0, 0, 0}, 0, &r);
    }
    std::string StatusText() const {
        qev_control_request r;
        if (Control(QEV_CTL_GET_STATUS_TEXT, {}, 512, &r) != 0)
            return "";
        return std::string(reinterpret_cast<const char*>(r.output));
    }
    int fd = -1;
    int error = 0;
};

inline int OpenError(const std::string& path) {
    Device d(path);
    return d.fd >= 0 ? 0 : d.error;
}

// The carrier takes effect later, when the kernel's link watch runs; until then the interface
// drops what is sent on it.
inline bool WaitUntilUp(const Namespace& ns, const Host& host) {
    return WaitFor(
        [&] { return ShOut(ns.In("cat /sys/class/net/" + host.tap() + "/operstate")) == "up"; });
}

class HostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string missing = MissingPrerequisite();
        if (!missing.empty())
            GTEST_SKIP() << "host tests skipped: " << missing;
        tag_ = UniqueTag();
    }

    Namespace& NewNamespace() {
        namespaces_.push_back(
            std::make_unique<Namespace>("qevt" + tag_ + std::to_string(namespaces_.size())));
        EXPECT_TRUE(namespaces_.back()->ok()) << "cannot make a network namespace";
        return *namespaces_.back();
    }
    // Joins two namespaces by a veth pair, `prefix`.1/24 in a and `prefix`.2/24 in b, both up.
    // False (with the failure recorded) when a step fails.
    bool JoinByVeth(Namespace& a, Namespace& b, const std::string& prefix) {
        const std::string va = "qv" + tag_ + "a", vb = "qv" + tag_ + "b";
        const bool ok = Sh("ip link add " + va + " netns " + a.name() + " type veth peer name " +
                           vb + " netns " + b.name()) == 0 &&
                        Sh(a.In("ip addr add " + prefix + ".1/24 dev " + va + " && ip link set " +
                                va + " up")) == 0 &&
                        Sh(b.In("ip addr add " + prefix + ".2/24 dev " + vb + " && ip link set " +
                                vb + " up")) == 0;
        EXPECT_TRUE(ok) << "cannot join the namespaces by a veth pair";
        return ok;
    }

    Host& StartHost(Namespace& ns, HostConfig config = {}) {
        hosts_.push_back(std::make_unique<Host>(ns, tag_ + std::to_string(hosts_.size()), config));
        Host& host = *hosts_.back();
        EXPECT_TRUE(host.Start()) << "qevhost did not come up:\n" << host.Log();
        return host;
    }

    Ctl& StartCtl(Namespace& ns, Host& host, const std::vector<std::string>& args) {
        ctls_.push_back(std::make_unique<Ctl>(ns, host, args, tag_ + std::to_string(ctls_.size())));
        Ctl& ctl = *ctls_.back();
        EXPECT_TRUE(ctl.Started()) << "qevctl did not start:\n" << ctl.Log();
        return ctl;
    }

    // SIGTERM ends qevhost with exit 0, an empty pool, and the interface and file gone.
    void ExpectCleanStop(Namespace& ns, Host& host, int signal = SIGTERM) {
        int status = 0;
        EXPECT_TRUE(host.Stop(signal, &status)) << "status " << status << "\n" << host.Log();
        EXPECT_NE(host.Log().find("pool empty"), std::string::npos) << host.Log();
        EXPECT_EQ(host.Log().find("leak"), std::string::npos) << host.Log();
        EXPECT_EQ(host.Log().find("verifier"), std::string::npos) << host.Log();
        EXPECT_NE(Sh(ns.In("ip link show " + host.tap())), 0) << "the interface is still there";
        struct stat st;
        EXPECT_NE(stat(host.file().c_str(), &st), 0) << "the control file is still there";
    }

    // The interface up with `address` and the control file open with the media connected, as
    // a tunnel process holds it; nullptr (with the failure reported) when that cannot be had.
    std::unique_ptr<Device> OpenConnected(const Namespace& ns, const Host& host,
                                          const std::string& address) {
        if (Sh(ns.In("ip addr add " + address + " dev " + host.tap() + " && ip link set " +
                     host.tap() + " up")) != 0) {
            ADD_FAILURE() << "cannot bring up " << host.tap();
            return nullptr;
        }
        auto d = std::make_unique<Device>(host.file());
        if (d->fd < 0) {
            ADD_FAILURE() << host.file() << ": " << std::strerror(d->error);
            return nullptr;
        }
        if (d->SetMedia(true) != 0) {
            ADD_FAILURE() << "the media does not come up";
            return nullptr;
        }
        if (!WaitUntilUp(ns, host)) {
            ADD_FAILURE() << host.tap() << " never came up";
            return nullptr;
        }
        return d;
    }

    // OpenConnected for an event loop's checks: no IPv6 on the interface, so that no frame of
    // its own comes between, and the descriptor non-blocking.
    std::unique_ptr<Device> OpenQuietNonBlocking(const Namespace& ns, const Host& host,
                                                 const std::string& address) {
        if (Sh(ns.In("sysctl -qw net.ipv6.conf." + host.tap() + ".disable_ipv6=1")) != 0) {
            ADD_FAILURE() << "cannot turn IPv6 off on " << host.tap();
            return nullptr;
        }
        auto d = OpenConnected(ns, host, address);
        if (d && fcntl(d->fd, F_SETFL, fcntl(d->fd, F_GETFL) | O_NONBLOCK) != 0) {
            ADD_FAILURE() << "cannot make the descriptor non-blocking";
            return nullptr;
        }
        return d;
    }

    void TearDown() override {
        ctls_.clear();
        hosts_.clear();
        namespaces_.clear();
        // Logs stay for a failed test only.
        if (!tag_.empty() && !HasFailure())
            Sh("rm -f /tmp/qevtest-*-" + tag_ + "*");
    }

    std::string tag_;
    std::vector<std::unique_ptr<Namespace>> namespaces_;
    std::vector<std::unique_ptr<Host>> hosts_;
    std::vector<std::unique_ptr<Ctl>> ctls_;
};

// Whether anything is mounted on the folder (its path as the mount table writes it).
inline bool MountedAt(const std::string& dir) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(" " + dir + " ") != std::string::npos)
            return true;
    }
    return false;
}

inline std::string StatusOf(const std::string& path) {
    Device d(path);
    return d.fd >= 0 ? d.StatusText() : "";
}

// A broadcast frame of an unknown EtherType, `length` bytes: written to the control file, the
// adapter indicates it as received; sent on the interface, the adapter queues it for a read.
inline Bytes BroadcastFrame(size_t length) {
    Bytes frame(length, 0x5A);
    std::fill(frame.begin(), frame.begin() + 6, 0xFF);
    const uint8_t source[6] = {0x00, 0xFF, 0x77, 0x00, 0x00, 0x01};
    std::copy(source, source + 6, frame.begin() + 6);
    frame[12] = 0x88;
    frame[13] = 0xB5;  // local experimental
    return frame;
}

// Makes Linux transmit one broadcast frame on the interface: 42 bytes of headers and
// `echo_bytes` of echo data (98 bytes in all by default).
inline void SendBroadcastPing(const Namespace& ns, const std::string& network,
                              size_t echo_bytes = 56) {
    Sh(ns.In("ping -b -c 1 -W 1 -s " + std::to_string(echo_bytes) + " " + network + ".255"));
}

// The command line of a ping flood from the namespace to `peer` for `seconds`.
inline std::vector<std::string> PingFlood(const Namespace& ns, const char* peer,
                                          const char* seconds) {
    std::vector<std::string> argv = ns.Enter();
    for (const char* a : {"ping", "-f", "-q", "-w", seconds, peer})
        argv.push_back(a);
    return argv;
}

inline void BringUp(const Namespace& ns, const Host& host, const std::string& address) {
    ASSERT_EQ(Sh(ns.In("ip addr add " + address + " dev " + host.tap())), 0);
    ASSERT_EQ(Sh(ns.In("ip link set " + host.tap() + " up")), 0);
}

// A counter of the interface, from /sys (rx_packets: frames the adapter indicated).
inline long Counter(const Namespace& ns, const Host& host, const std::string& name) {
    return std::atol(
        ShOut(ns.In("cat /sys/class/net/" + host.tap() + "/statistics/" + name)).c_str());
}

// The number in "IrpQ=[n," of a status text: reads waiting in the adapter.
inline int WaitingReads(const std::string& status) {
    size_t at = status.find("IrpQ=[");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 6);
}

// The system call a process sits in, from /proc (root may read it).
inline long CurrentSyscall(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    in >> number;
    return number;
}

inline bool BlockedInRead(pid_t pid) {
    return CurrentSyscall(pid) == SYS_read;
}

// Whether any thread of the process sits in read(2).
inline bool SomeThreadBlockedIn(pid_t pid, long call) {
    std::string tasks = ShOut("ls /proc/" + std::to_string(pid) + "/task");
    std::istringstream in(tasks);
    std::string tid;
    while (in >> tid) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + tid + "/syscall");
        long number = -1;
        f >> number;
        if (number == call)
            return true;
    }
    return false;
}

}  // namespace qevtest
