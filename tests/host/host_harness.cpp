/*
 * Starts, watches and cleans up the real processes, network namespaces and mounts that the host
 * tests work on. Sh runs short commands to their end, while Process holds a long-running child
 * whose output goes to a log file; Host and Ctl build their command lines on top of it and learn
 * that a program is ready by polling with WaitFor. A Namespace supplies two ways in, a shell
 * command or an argv prefix, and must outlive the Host that refers to it. Destructors do the
 * cleanup, so processes have to go before the namespaces they run in.
 */
#include "tests/host/host_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/qevhost/options.h"

namespace qevtest {

int Sh(const std::string& command, std::string* output) {
    std::string full = command + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    // Reads to the end of the pipe before pclose; a command that prints more than the pipe holds
    // would otherwise block while it is being waited for.
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0)
        text.append(buffer, n);
    int status = pclose(p);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Drops trailing newlines and spaces so that the result can be compared with a plain word such as
// "up". The exit status is lost, so a failed command shows only by its text.
std::string ShOut(const std::string& command) {
    std::string out;
    Sh(command, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// The condition is tested before the clock, so it runs at least once, and once more after the last
// sleep, even if the deadline passed during that sleep.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

Process::Process(const std::vector<std::string>& argv, const std::string& log, int run_as_uid)
    : log_(log) {
    // These pointers borrow the strings of argv, which outlive the exec. The array is filled
    // before fork, so the child need not allocate memory.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // In a process group of its own the child does not get a Ctrl-C typed at the test's
        // terminal. Signal and the destructor still address the one process, not the group.
        setpgid(0, 0);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, 0);
        // A blocked-signal mask survives both fork and exec. Without this reset, a test that
        // blocks signals would start children that never see SIGTERM or SIGINT.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (run_as_uid >= 0) {
            // The group must change first: once setuid has given up root, setgid would be refused.
            if (setgid(gid_t(run_as_uid)) != 0 || setuid(uid_t(run_as_uid)) != 0)
                _exit(126);
        }
        execvp(args[0], args.data());
        // Reached only when exec fails; 127 is the shell's code for a command not found. _exit
        // skips the exit handlers and stdio buffers copied from the test process.
        _exit(127);
    }
}

Process::~Process() {
    // A reaped pid may already belong to another process, so it must not be signalled. The waitpid
    // after the kill leaves no zombie behind.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
}

void Process::Signal(int signal) {
    if (pid_ > 0 && !reaped_)
        kill(pid_, signal);
}

// Reaps the child once and keeps its status, so a second call returns the same status at once. At
// a timeout *status is left alone and the child goes on running.
bool Process::Wait(int* status, std::chrono::milliseconds timeout) {
    bool done = WaitFor(
        [&] {
            if (reaped_)
                return true;
            int s;
            if (waitpid(pid_, &s, WNOHANG) == pid_) {
                reaped_ = true;
                status_ = s;
            }
            return reaped_;
        },
        timeout);
    if (done && status)
        *status = status_;
    return done;
}

bool Process::Running() {
    if (reaped_)
        return false;
    int s;
    // An ended child is reaped here too, and its status is kept for a later Wait, which could no
    // longer get it from waitpid.
    if (waitpid(pid_, &s, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = s;
        return false;
    }
    return true;
}

std::string Process::Log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string MissingPrerequisite() {
    if (geteuid() != 0)
        return "needs root (network namespaces, TAP interfaces, FUSE mounts)";
    if (access("/dev/net/tun", R_OK | W_OK) != 0)
        return "needs /dev/net/tun";
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return "needs /dev/fuse";
    for (const char* tool : {"ip", "nsenter", "ping"}) {
        if (Sh(std::string("command -v ") + tool) != 0)
            return std::string("needs ") + tool;
    }
    return "";
}

Namespace::Namespace(std::string name) : name_(std::move(name)) {
    ok_ = Sh("ip netns add " + name_) == 0 && Sh(In("ip link set lo up")) == 0;
}

Namespace::~Namespace() {
    Sh("ip netns del " + name_);
}

// The command is wrapped in single quotes, so it must not contain one itself; double quotes, &&
// and redirections work inside the namespace.
std::string Namespace::In(const std::string& command) const {
    return "ip netns exec " + name_ + " sh -c '" + command + "'";
}

std::vector<std::string> Namespace::Enter() const {
    return {"nsenter", "--net=/run/netns/" + name_, "--"};
}

std::string UniqueTag() {
    // Letters only, so that the tag is safe in a shell command and in an interface's name, and
    // short: "ba" follows "z".
    static std::atomic<int> counter{0};
    std::string letters;
    // Counts in letters without a zero digit, hence the - 1. For n = 26 it writes 'a', goes on
    // with 26 / 26 - 1 = 0 and puts another 'a' in front, giving "aa"; 27 gives "ab".
    for (int n = counter++;; n = n / 26 - 1) {
        letters.insert(letters.begin(), char('a' + n % 26));
        if (n < 26)
            break;
    }
    return std::to_string(getpid()) + letters;
}

std::string TempPath(const std::string& name) {
    return "/tmp/qevtest-" + name;
}

std::string DerivedMac(const std::string& mac, int add) {
    unsigned b[6];
    if (std::sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) !=
        6)
        return "";
    // Wraps within the byte with no carry: ff plus 1 becomes 00 and byte 1 stays the same.
    b[2] = (b[2] + unsigned(add)) & 0xFF;
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    return text;
}

Host::Host(const Namespace& ns, const std::string& tag, const HostConfig& config)
    : ns_(ns), config_(config) {
    guid_ = qevhost::GenerateGuid();
    tap_ = "qt" + tag;
    dir_ = config.default_folder ? "/run/qev/" + tap_
           : config.dir.empty()  ? TempPath("dir-" + tag)
                                 : config.dir;
    log_ = TempPath("host-" + tag + ".log");
}

// The process is killed and reaped first, so that the folder checks below see what it left behind.
// rmdir removes the folder only if it is empty.
Host::~Host() {
    process_.reset();
    // A qevhost that was killed leaves its mount behind, disconnected; a live mount on the same
    // folder is another host's.
    struct stat st;
    if (stat(dir_.c_str(), &st) != 0 && (errno == ENOTCONN || errno == ECONNABORTED))
        Sh("umount -l " + dir_);
    rmdir(dir_.c_str());
    // A killed qevhost's link beside the default folders.
    char target[4096];
    ssize_t n = readlink(link().c_str(), target, sizeof(target) - 1);
    // Removes the link only if it points into this host's own folder, by a relative target
    // starting with the interface name and a slash. readlink adds no terminator, so the length n
    // bounds the text.
    if (config_.default_folder && n > 0 && std::string(target, size_t(n)).rfind(tap_ + "/", 0) == 0)
        unlink(link().c_str());
}

bool Host::Start() {
    if (!config_.ipv6) {
        Sh(ns_.In(
            "sysctl -qw net.ipv6.conf.default.disable_ipv6=1 net.ipv6.conf.all.disable_ipv6=1"));
    } else {
        Sh(ns_.In("sysctl -qw net.ipv6.conf.default.accept_dad=0"));
    }
    std::vector<std::string> argv = ns_.Enter();
    for (const auto& a : std::vector<std::string>{QEVHOST_BINARY, "--name", guid_, "--tap", tap_})
        argv.push_back(a);
    if (!config_.default_folder) {
        argv.push_back("--dir");
        argv.push_back(dir_);
    }
    argv.insert(argv.end(), config_.extra.begin(), config_.extra.end());
    process_ = std::make_unique<Process>(argv, log_);
    std::string path = file();
    // Polls until the control file exists or the process has ended, so an early failure does not
    // cost the full timeout. The final Running tells the two apart.
    return WaitFor([&] {
               struct stat st;
               return stat(path.c_str(), &st) == 0 || !process_->Running();
           }) &&
           process_->Running();
}

bool Host::Stop(int signal, int* status) {
    if (!process_)
        return false;
    process_->Signal(signal);
    int s = 0;
    if (!process_->Wait(&s, 60s))
        return false;
    if (status)
        *status = s;
    return WIFEXITED(s) && WEXITSTATUS(s) == 0;
}

int Host::Carrier() const {
    std::string out;
    if (Sh(ns_.In("cat /sys/class/net/" + tap_ + "/carrier"), &out) != 0)
        return -1;
    // Any failure to read counts as -1, which keeps an interface that is down or gone apart from
    // one that is up without a carrier.
    return out.rfind("1", 0) == 0 ? 1 : out.rfind("0", 0) == 0 ? 0 : -1;
}

std::string Host::InterfaceMac() const {
    return ShOut(ns_.In("cat /sys/class/net/" + tap_ + "/address"));
}

Ctl::Ctl(const Namespace& ns, const Host& host, const std::vector<std::string>& args,
         const std::string& tag) {
    std::vector<std::string> argv = ns.Enter();
    argv.push_back(QEVCTL_BINARY);
    argv.push_back(host.file());
    argv.push_back("run");
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<Process>(argv, TempPath("ctl-" + tag + ".log"));
}

// The program counts as started when its "running on" line is in the log and it is still alive, so
// changing that message breaks this wait.
bool Ctl::Started() {
    return WaitFor(
               [&] { return process_->LogHas("qevctl: running on") || !process_->Running(); }) &&
           process_->Running();
}

bool Ctl::Stop(int* status) {
    process_->Signal(SIGINT);
    int s = 0;
    if (!process_->Wait(&s, 30s))
        return false;
    if (status)
        *status = s;
    return WIFEXITED(s) && WEXITSTATUS(s) == 0;
}

}  // namespace qevtest
