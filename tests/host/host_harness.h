// Running qevhost, qevctl and Linux tools in network namespaces that a test makes itself.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qevtest {

using namespace std::chrono_literals;

// Runs a shell command; returns its exit status (-1 if it did not exit) and its output.
int Sh(const std::string& command, std::string* output = nullptr);
std::string ShOut(const std::string& command);

// Polls cond until it holds or the timeout passes.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 30s);

// A child process with its output (stdout and stderr) in a log file.
class Process {
  public:
    // run_as_uid >= 0 drops to that user (and group) before exec.
    Process(const std::vector<std::string>& argv, const std::string& log, int run_as_uid = -1);
    ~Process();  // kills it if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void Signal(int signal);
    // The exit status as from waitpid, or nullopt at the timeout.
    bool Wait(int* status, std::chrono::milliseconds timeout = 30s);
    bool Running();
    std::string Log() const;
    bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string log_;
};

// What every test here needs; the reason when something is missing.
std::string MissingPrerequisite();

// A network namespace, deleted with everything in it.
class Namespace {
  public:
    explicit Namespace(std::string name);
    ~Namespace();
    const std::string& name() const { return name_; }
    // A shell command run inside the namespace (a fresh mount namespace, /sys of this one).
    std::string In(const std::string& command) const;
    // The argv prefix that runs a program in this network namespace only (so that a FUSE mount
    // it makes is seen by everyone).
    std::vector<std::string> Enter() const;
    bool ok() const { return ok_; }

  private:
    std::string name_;
    bool ok_ = false;
};

struct HostConfig {
    std::vector<std::string> extra;  // more qevhost options
    bool ipv6 = false;               // else IPv6 is off in the namespace (no stray frames)
    std::string dir;                 // the control folder, if not one of its own
    bool default_folder = false;     // no --dir: the interface's folder under /run/qev
};

// One qevhost in a namespace.
class Host {
  public:
    Host(const Namespace& ns, const std::string& tag, const HostConfig& config = {});
    ~Host();
    // Waits for the control file; false (with the log) when qevhost did not come up.
    bool Start();
    const std::string& guid() const { return guid_; }
    const std::string& tap() const { return tap_; }
    const std::string& dir() const { return dir_; }
    std::string file() const { return dir_ + "/" + guid_ + ".qev"; }
    // The link beside the default folders (default_folder only).
    std::string link() const { return "/run/qev/" + guid_ + ".qev"; }
    Process& process() { return *process_; }
    std::string Log() const { return process_ ? process_->Log() : ""; }
    // Stops it with a signal; true when it exited 0.
    bool Stop(int signal, int* status = nullptr);
    // The interface's carrier: 1, 0, or -1 when it cannot be read.
    int Carrier() const;
    std::string InterfaceMac() const;

  private:
    const Namespace& ns_;
    HostConfig config_;
    std::string guid_, tap_, dir_, log_;
    std::unique_ptr<Process> process_;
};

// qevctl PATH run ... in a namespace; started once it has applied its settings.
class Ctl {
  public:
    Ctl(const Namespace& ns, const Host& host, const std::vector<std::string>& args,
        const std::string& tag);
    bool Started();
    // SIGINT, then its exit status.
    bool Stop(int* status = nullptr);
    Process& process() { return *process_; }
    std::string Log() const { return process_->Log(); }

  private:
    std::unique_ptr<Process> process_;
};

std::string UniqueTag();
std::string TempPath(const std::string& name);

// The adapter's derived addresses: byte 2 plus 1 (remote) and plus 2 (DHCP server).
std::string DerivedMac(const std::string& mac, int add);

}  // namespace qevtest
