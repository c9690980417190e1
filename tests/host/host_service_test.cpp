// qevhost as a service runs it: readiness told to a service manager and the unit file, the default
// folder of each interface, the interface followed while it runs (its MTU, its deletion), the
// mount of a killed qevhost, and starts that fail leaving nothing behind.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "host/common/command_line.h"
#include "host/qevhost/control_mount.h"
#include "tests/host/host_fixture.h"

namespace qevtest {
namespace {

// A service manager's end of sd_notify: a datagram socket of the test's own.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        unlink(path_.c_str());
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0)
            close(fd_);
        unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

    // The next message, or "" at the timeout (a backstop).
    std::string Next(int timeout_ms = 30000) {
        pollfd ready = {fd_, POLLIN, 0};
        if (poll(&ready, 1, timeout_ms) != 1)
            return "";
        char buffer[4096];
        ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, size_t(n)) : "";
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
};

// The value of a key in a unit file's text; "" when it has none.
std::string UnitValue(const std::string& unit, const std::string& key) {
    std::istringstream lines(unit);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    }
    return "";
}

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The links in /run/qev that point into a folder.
std::vector<std::string> LinksInto(const std::string& folder) {
    std::vector<std::string> links;
    std::istringstream names(ShOut("ls -A /run/qev 2>/dev/null"));
    std::string name;
    while (names >> name) {
        char target[4096];
        ssize_t n = readlink(("/run/qev/" + name).c_str(), target, sizeof(target) - 1);
        if (n > 0 && std::string(target, size_t(n)).rfind(folder + "/", 0) == 0)
            links.push_back(name);
    }
    return links;
}

// The control file a qevhost's first line names.
std::string ControlFileOf(const Process& p) {
    const std::string log = p.Log();
    const std::string key = "; control file ";
    size_t at = log.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    return log.substr(at, log.find_first_of(" \n", at) - at);
}

// The processes whose parent is `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> children;
    std::istringstream names(ShOut("ls /proc"));
    std::string name;
    while (names >> name) {
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (comm) state ppid ...": comm may hold blanks, so read after its ')'.
        const std::string stat = ReadFile("/proc/" + name + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long parent = 0;
        if (rest >> state >> parent && parent == pid)
            children.push_back(pid_t(std::stol(name)));
    }
    return children;
}

// ----- Readiness and the unit file

// Without systemd as PID 1 (a container), the unit is run as systemd would run it: its ExecStart
// for an instance, with NOTIFY_SOCKET given, stopped with its KillSignal. systemd-analyze checks
// the file itself where it is there.
TEST_F(HostTest, TheUnitFileRunsQevhostWhichSaysWhenItIsReadyAndStopsCleanly) {
    const std::string unit = ReadFile(QEVHOST_UNIT);
    ASSERT_FALSE(unit.empty()) << QEVHOST_UNIT;
    EXPECT_EQ(UnitValue(unit, "Type"), "notify");
    EXPECT_EQ(UnitValue(unit, "KillSignal"), "SIGTERM");
    if (Sh("command -v systemd-analyze") == 0) {
        std::string out;
        EXPECT_EQ(
            Sh(std::string("MANPATH=") + QEV_MAN_DIR + " systemd-analyze verify " + QEVHOST_UNIT,
               &out),
            0)
            << out;
    }

    Namespace& ns = NewNamespace();
    const std::string instance = "qs" + tag_;
    NotifySocket notify(TempPath("notify-" + tag_));
    ASSERT_TRUE(notify.ok());
    std::vector<std::string> argv = {"env", "NOTIFY_SOCKET=" + notify.path()};
    for (const auto& a : ns.Enter())
        argv.push_back(a);
    for (std::string word : Words(UnitValue(unit, "ExecStart"))) {
        if (word == "$QEVHOST_OPTIONS")
            continue;  // no /etc/qev/INSTANCE.conf here
        if (size_t at = word.find("%i"); at != std::string::npos)
            word.replace(at, 2, instance);
        argv.push_back(word);
    }
    Process p(argv, TempPath("unit-" + tag_ + ".log"));
    const std::string ready = notify.Next();
    ASSERT_NE(ready.find("READY=1"), std::string::npos) << ready << "\n" << p.Log();
    // Ready means ready: the control file is there, and the adapter on its interface.
    const std::string file = ControlFileOf(p);
    EXPECT_EQ(file.rfind("/run/qev/" + instance + "/{", 0), 0u) << p.Log();
    EXPECT_EQ(OpenError(file), 0) << file;
    EXPECT_NE(ready.find("STATUS=adapter {"), std::string::npos) << ready;
    EXPECT_EQ(Sh(ns.In("ip link show " + instance)), 0);

    p.Signal(SIGTERM);
    EXPECT_NE(notify.Next().find("STOPPING=1"), std::string::npos);
    int status = 0;
    ASSERT_TRUE(p.Wait(&status, 60s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.Log();
    EXPECT_TRUE(p.LogHas("pool empty")) << p.Log();
    EXPECT_FALSE(Exists("/run/qev/" + instance)) << "the default folder is gone with it";
    EXPECT_TRUE(LinksInto(instance).empty());
}

// ----- The default folders

TEST_F(HostTest, QevhostsThatDifferOnlyInTheirInterfaceEachGetAFolderOfTheirOwn) {
    Namespace& ns = NewNamespace();
    const std::string taps[2] = {"qd" + tag_ + "a", "qd" + tag_ + "b"};
    std::vector<std::unique_ptr<Process>> hosts;
    for (const auto& tap : taps) {
        std::vector<std::string> argv = ns.Enter();
        argv.push_back(QEVHOST_BINARY);
        argv.push_back("--tap");
        argv.push_back(tap);
        hosts.push_back(std::make_unique<Process>(argv, TempPath("default-" + tap + ".log")));
    }
    std::string files[2];
    for (int i = 0; i < 2; ++i) {
        Process& p = *hosts[i];
        ASSERT_TRUE(WaitFor([&] { return p.LogHas("control file") || !p.Running(); })) << p.Log();
        ASSERT_TRUE(p.Running()) << p.Log();
        files[i] = ControlFileOf(p);
        EXPECT_EQ(files[i].rfind("/run/qev/" + taps[i] + "/{", 0), 0u) << p.Log();
        // The link beside the folders names the same file: /run/qev/{GUID}.qev.
        const std::string link = "/run/qev/" + files[i].substr(files[i].rfind('/') + 1);
        EXPECT_TRUE(p.LogHas("(also " + link + ")")) << p.Log();
        EXPECT_EQ(ShOut(std::string(QEVCTL_BINARY) + " " + link + " version"),
                  std::string(qevhost::ProgramVersion()));
        EXPECT_EQ(ShOut(std::string(QEVCTL_BINARY) + " " + files[i] + " mac"),
                  ShOut(ns.In("cat /sys/class/net/" + taps[i] + "/address")));
    }
    EXPECT_NE(files[0], files[1]);

    // Killed, the first leaves its link; started again it finds its folder and clears the link.
    hosts[0]->Signal(SIGKILL);
    int status = 0;
    ASSERT_TRUE(hosts[0]->Wait(&status));
    if (qevhost::AutoUnmountAvailable()) {
        EXPECT_TRUE(WaitFor([&] { return !MountedAt("/run/qev/" + taps[0]); }))
            << "the mount outlived its qevhost";
    }
    std::vector<std::string> argv = ns.Enter();
    for (const auto& a : {std::string(QEVHOST_BINARY), std::string("--tap"), taps[0]})
        argv.push_back(a);
    hosts[0] = std::make_unique<Process>(argv, TempPath("default-again-" + tag_ + ".log"));
    ASSERT_TRUE(WaitFor([&] { return hosts[0]->LogHas("control file") || !hosts[0]->Running(); }))
        << hosts[0]->Log();
    ASSERT_TRUE(hosts[0]->Running()) << hosts[0]->Log();
    EXPECT_EQ(LinksInto(taps[0]).size(), 1u) << "the killed one's link is gone";

    for (int i = 0; i < 2; ++i) {
        hosts[i]->Signal(SIGTERM);
        ASSERT_TRUE(hosts[i]->Wait(&status, 60s));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << hosts[i]->Log();
        EXPECT_FALSE(Exists("/run/qev/" + taps[i])) << taps[i] << "'s folder is left";
        EXPECT_TRUE(LinksInto(taps[i]).empty()) << taps[i] << "'s link is left";
    }
    EXPECT_TRUE(Exists("/run/qev")) << "the folders' parent stays";
}

// ----- The interface, followed

TEST_F(HostTest, AnMtuSetByHandIsSaidAtOnceAndLargerFramesAreRefusedAndCounted) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    auto d = OpenConnected(ns, host, "10.233.0.1/24");
    ASSERT_TRUE(d);
    ASSERT_EQ(Sh(ns.In("ip link set " + host.tap() + " mtu 9000")), 0);
    ASSERT_TRUE(WaitFor([&] {
        return host.process().LogHas("the MTU of " + host.tap() +
                                     " was set to 9000; the adapter's is 1500: frames larger than "
                                     "1514 bytes (1518 with a VLAN tag)");
    })) << host.Log();

    // Two frames of 3042 bytes, then one that fits: the read takes the one that fits.
    SendBroadcastPing(ns, "10.233.0", 3000);
    SendBroadcastPing(ns, "10.233.0", 3000);
    SendBroadcastPing(ns, "10.233.0");
    char buffer[16384];
    EXPECT_EQ(read(d->fd, buffer, sizeof(buffer)), 98);
    EXPECT_TRUE(host.process().LogHas("a frame of 3042 bytes from " + host.tap() +
                                      " refused: the adapter takes frames of MTU 1500"))
        << host.Log();
    EXPECT_TRUE(host.process().LogHas("2 refused so far")) << host.Log();
    std::string status = d->StatusText();
    EXPECT_NE(status.find("Tx=[1,0]"), std::string::npos)
        << "the adapter never saw them: " << status;

    // SIGUSR1: the count while it runs.
    host.process().Signal(SIGUSR1);
    EXPECT_TRUE(WaitFor([&] {
        return host.process().LogHas(", 2 larger than the adapter takes refused\n");
    })) << host.Log();
    ASSERT_EQ(Sh(ns.In("ip link set " + host.tap() + " mtu 1400")), 0);
    EXPECT_TRUE(WaitFor([&] {
        return host.process().LogHas("the MTU of " + host.tap() +
                                     " was set to 1400 (the adapter's is 1500): every frame fits");
    })) << host.Log();
    d->Close();
    ExpectCleanStop(ns, host);
    EXPECT_TRUE(host.process().LogHas("2 larger than the adapter takes refused, pool empty"))
        << host.Log();
}

TEST_F(HostTest, ADeletedInterfaceStopsTheHostWithTheReason) {
    Namespace& ns = NewNamespace();
    Host& host = StartHost(ns);
    ASSERT_EQ(Sh(ns.In("ip link set " + host.tap() + " up")), 0);
    Ctl& ctl = StartCtl(ns, host, {"--media", "up"});
    ASSERT_EQ(Sh(ns.In("ip link del " + host.tap())), 0);
    int status = 0;
    ASSERT_TRUE(host.process().Wait(&status, 60s)) << "qevhost goes on without its interface";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == qevhost::kExitFailure) << host.Log();
    EXPECT_TRUE(host.process().LogHas("the interface " + host.tap() + " was deleted"))
        << host.Log();
    EXPECT_TRUE(host.process().LogHas("stopped because the interface " + host.tap() + " went away"))
        << host.Log();
    // Stopped cleanly all the same: the adapter halted, the driver unloaded, the mount gone.
    EXPECT_TRUE(host.process().LogHas("pool empty")) << host.Log();
    EXPECT_FALSE(host.process().LogHas("leak")) << host.Log();
    EXPECT_FALSE(host.process().LogHas("verifier")) << host.Log();
    EXPECT_FALSE(Exists(host.file()));
    EXPECT_FALSE(MountedAt(host.dir()));
    ASSERT_TRUE(ctl.process().Wait(&status)) << ctl.Log();
    EXPECT_TRUE(ctl.process().LogHas("the control file went away")) << ctl.Log();
}

// ----- The mount of a killed qevhost

TEST_F(HostTest, AKilledHostsMountGoesWithItAndAStartSaysWhenItClearsADeadOne) {
    Namespace& ns = NewNamespace();
    const std::string dir = TempPath("killed-" + tag_);
    Host& first = StartHost(ns, {{}, false, dir});
    int status = 0;
    if (qevhost::AutoUnmountAvailable()) {
        // auto_unmount: the mount goes with the process, however it dies.
        first.process().Signal(SIGKILL);
        ASSERT_TRUE(first.process().Wait(&status));
        EXPECT_TRUE(WaitFor([&] { return !MountedAt(dir); })) << "the mount outlived qevhost";
    }
    // Killed together with the helper that would unmount it, it leaves a dead mount; the next
    // start clears it and says so.
    hosts_.push_back(std::make_unique<Host>(ns, tag_ + "k", HostConfig{{}, false, dir}));
    Host& second = *hosts_.back();
    ASSERT_TRUE(second.Start()) << second.Log();
    const pid_t killed = second.process().pid();
    for (pid_t helper : ChildrenOf(killed))
        kill(helper, SIGKILL);  // fusermount3, in a session of its own
    kill(killed, SIGKILL);
    ASSERT_TRUE(second.process().Wait(&status));
    ASSERT_TRUE(MountedAt(dir)) << "no dead mount to clear";
    hosts_.push_back(std::make_unique<Host>(ns, tag_ + "n", HostConfig{{}, false, dir}));
    Host& third = *hosts_.back();
    ASSERT_TRUE(third.Start()) << third.Log();
    EXPECT_TRUE(third.process().LogHas("cleared the dead mount on " + dir +
                                       " that a killed qevhost (pid " + std::to_string(killed) +
                                       ") left"))
        << third.Log();
    ExpectCleanStop(ns, third);
    EXPECT_FALSE(MountedAt(dir));
}

// ----- Starts that fail

// Each start is refused with its reason and leaves nothing it made: no interface, no mount, no
// folder, no capture file, and a capture file that was there before as it was.
TEST_F(HostTest, AFailedStartLeavesNothingBehind) {
    Namespace& ns = NewNamespace();
    const std::string tap = "qf" + tag_;
    const std::string dir = TempPath("failed-" + tag_);
    const std::string capture = TempPath("failed-" + tag_ + ".pcap");
    const std::string kept = TempPath("kept-" + tag_ + ".pcap");
    const std::string text = TempPath("not-a-driver-" + tag_);
    { std::ofstream(kept) << "an earlier capture"; }
    { std::ofstream(text) << "not an image"; }
    // A folder in use: its qevhost keeps running through the cases.
    Host& holder = StartHost(ns);

    struct Case {
        std::vector<std::string> args;
        const char* says;
        const char* not_said = nullptr;
    } cases[] = {
        {{"--capture", kept}, "the file exists (give --capture-overwrite to replace it)"},
        {{"--capture", dir + "/x.pcap"}, "it is inside the control folder"},
        {{"--driver", "/nonexistent-qev/libqevdrv.so", "--capture", capture},
         "cannot load the driver image /nonexistent-qev/libqevdrv.so: No such file or directory"},
        {{"--driver", text, "--capture", capture}, "is not a qev driver image", "status 0x"},
        {{"--driver", text, "--verbose"}, "(status 0xC0000034)"},
        {{"--tap", "lo", "--capture", capture}, "an interface of that name already exists"},
        {{"--dir", holder.dir(), "--capture", capture, "--capture-overwrite"},
         "in use by another qevhost"},
        // Refused at the last step, with the interface, the default folder, its mount and its
        // link made: the capture file cannot be made where the checks let it be.
        {{"--dir", "", "--capture", "/proc/qevtest-" + tag_ + ".pcap"}, "cannot capture to /proc/"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = ns.Enter();
        argv.push_back(QEVHOST_BINARY);
        const bool own_tap = std::find(c.args.begin(), c.args.end(), "--tap") != c.args.end();
        const bool own_dir = std::find(c.args.begin(), c.args.end(), "--dir") != c.args.end();
        if (!own_tap)
            argv.insert(argv.end(), {"--tap", tap});
        if (!own_dir)
            argv.insert(argv.end(), {"--dir", dir});
        // "--dir" with no value here stands for the default folder.
        for (size_t i = 0; i < c.args.size(); ++i) {
            if (c.args[i] == "--dir" && c.args[i + 1].empty())
                ++i;
            else
                argv.push_back(c.args[i]);
        }
        Process p(argv, TempPath("failed-" + tag_ + ".log"));
        int status = 0;
        ASSERT_TRUE(p.Wait(&status, 60s)) << c.says;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << c.says << "\n" << p.Log();
        EXPECT_TRUE(p.LogHas(c.says)) << p.Log();
        if (c.not_said) {
            EXPECT_FALSE(p.LogHas(c.not_said)) << p.Log();
        }
        EXPECT_NE(Sh(ns.In("ip link show " + tap)), 0) << c.says << ": the interface is left";
        EXPECT_FALSE(Exists(dir)) << c.says << ": the folder is left";
        EXPECT_FALSE(Exists(capture)) << c.says << ": a capture file is left";
        EXPECT_EQ(ReadFile(kept), "an earlier capture") << c.says;
        EXPECT_FALSE(Exists("/run/qev/" + tap)) << c.says;
        EXPECT_TRUE(LinksInto(tap).empty()) << c.says;
    }
    EXPECT_EQ(OpenError(holder.file()), 0) << "the holder kept its folder";
    ExpectCleanStop(ns, holder);
    unlink(kept.c_str());
    unlink(text.c_str());
}

// With --capture-overwrite, an existing capture is replaced once the start has succeeded.
TEST_F(HostTest, ACaptureReplacesAnExistingFileOnlyWhenAsked) {
    Namespace& ns = NewNamespace();
    const std::string capture = TempPath("replaced-" + tag_ + ".pcap");
    { std::ofstream(capture) << "an earlier capture"; }
    Host& host = StartHost(ns, {{"--capture", capture, "--capture-overwrite"}});
    ExpectCleanStop(ns, host);
    const std::string pcap = ReadFile(capture);
    ASSERT_GE(pcap.size(), 24u);
    EXPECT_EQ(pcap.substr(0, 4), std::string("\xd4\xc3\xb2\xa1", 4)) << "a pcap file";
    unlink(capture.c_str());
}

}  // namespace
}  // namespace qevtest
