// qevhost: the qev adapter on a Linux TAP interface, its control device as a file.
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/common/thread_wake.h"
#include "host/qevhost/control_file.h"
#include "host/qevhost/control_mount.h"
#include "host/qevhost/frame_capture.h"
#include "host/qevhost/interface_watch.h"
#include "host/qevhost/options.h"
#include "host/qevhost/queue_gate.h"
#include "host/qevhost/say.h"
#include "host/qevhost/tap_interface.h"
#include "host/qevhost/tap_reader.h"
#include "host/qevhost/tap_writer.h"
#include "platform/machine.h"

using qevhost::HostOptions;
using qevhost::Say;

namespace {

constexpr NDIS_OID kOidMediaConnectStatus = 0x00010114;

// Looks beside the executable first, then at the path built in, if there is one. When neither can
// be read it still returns the path beside the executable, so that main's error names a concrete
// file.
std::string DefaultDriverPath() {
    char exe[PATH_MAX];
    // readlink writes no terminator; the byte held back leaves room for the one added below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    std::string beside;
    if (n > 0) {
        exe[n] = '\0';
        std::string path(exe);
        beside = path.substr(0, path.rfind('/') + 1) + "libqevdrv.so";
        if (access(beside.c_str(), R_OK) == 0)
            return beside;
    }
#ifdef QEV_DRIVER_IMAGE
    if (access(QEV_DRIVER_IMAGE, R_OK) == 0)
        return QEV_DRIVER_IMAGE;
#endif
    // The bare name has no slash, so main skips its own access check and leaves the search to the
    // loader.
    return beside.empty() ? "libqevdrv.so" : beside;
}

// A setting that was not given leaves its value out altogether, which the driver can tell from a
// zero.
qev::Registry BuildRegistry(const HostOptions& options) {
    qev::Registry registry;
    registry["MiniportName"] = qev::RegistryValue::String(options.name);
    if (options.mtu)
        registry["MTU"] = qev::RegistryValue::Integer(uint32_t(*options.mtu));
    if (options.media_always_connected)
        registry["MediaStatus"] = qev::RegistryValue::Integer(1);
    if (options.allow_non_admin)
        registry["AllowNonAdmin"] = qev::RegistryValue::Integer(1);
    if (options.mac)
        registry["MAC"] = qev::RegistryValue::String(*options.mac);
    return registry;
}

// Reads an OID as exactly length bytes: a longer answer is cut, a shorter one counts as a failure
// and leaves *out as it was. LittleEndian32 relies on this for its four bytes.
bool QueryBytes(qev::Machine& machine, qev::AdapterId adapter, NDIS_OID oid, size_t length,
                qev::Bytes* out) {
    qev::OidResult result = machine.QueryOid(adapter, oid, ULONG(length));
    if (result.status != NDIS_STATUS_SUCCESS || result.data.size() < length)
        return false;
    out->assign(result.data.begin(), result.data.begin() + long(length));
    return true;
}

// The bytes DC 05 00 00 give 0x05DC, which is 1500. The vector must hold at least four.
uint32_t LittleEndian32(const qev::Bytes& b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Unloads the driver and checks that it left nothing behind. 0 when clean.
int UnloadAndCheck(qev::Machine& machine) {
    // Comes before the count, since blocks that the driver frees in its unload are no leak.
    machine.UnloadDriver();
    int rc = qevhost::kExitOk;
    int64_t live = machine.LiveBlocks();
    if (live != 0) {
        Say("leak: %" PRId64 " pool blocks still allocated after the unload", live);
        for (const auto& line : machine.LiveBlockReport())
            Say("  %s", line.c_str());
        rc = qevhost::kExitDriverFault;
    }
    // Read after the unload, so that violations during it are included. They were collected rather
    // than fatal because main asks for VerifierAction::Record.
    auto violations = machine.Violations();
    for (const auto& v : violations)
        Say("verifier: %s", v.c_str());
    if (!violations.empty())
        rc = qevhost::kExitDriverFault;
    return rc;
}

// What qevhost counts itself, beside the adapter's status text.
struct HostCounters {
    // Counted where frames are written to the interface and read by the reporter's thread, hence
    // atomic. The two are read one after the other, so a line may catch them a frame apart.
    std::atomic<uint64_t> to_tap{0}, refused_by_tap{0};
};

// Prints qevhost's counters on SIGUSR1, from a thread of its own (the signal stays blocked in
// every other thread).
class Reporter {
  public:
    // Keeps references to the reader and the counters, which must outlive it; main declares it
    // after both, so it is destroyed first.
    Reporter(const std::string& tap, const qevhost::TapReader& reader, const HostCounters& counters)
        : tap_(tap), reader_(reader), counters_(counters) {
        thread_ = std::thread([this] { Loop(); });
    }
    ~Reporter() {
        // The flag is set before the signal goes out, so that the thread, once woken from sigwait,
        // sees it and leaves without printing.
        stopping_ = true;
        pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
    }

    // Also called by main for its closing line, while the reporter's thread may still be running.
    std::string Line() const {
        char line[256];
        std::snprintf(line, sizeof(line),
                      "%" PRIu64 " frames from %s, %" PRIu64 " to it (%" PRIu64
                      " refused by it), %" PRIu64 " larger than the adapter takes refused",
                      reader_.frames(), tap_.c_str(), counters_.to_tap.load(),
                      counters_.refused_by_tap.load(), reader_.oversized());
        return line;
    }

  private:
    void Loop() {
        sigset_t wanted;
        sigemptyset(&wanted);
        sigaddset(&wanted, SIGUSR1);
        int signal = 0;
        // sigwait needs the signal blocked in this thread, which inherits that from main's mask.
        while (sigwait(&wanted, &signal) == 0 && !stopping_.load()) {
            std::printf("qevhost: %s\n", Line().c_str());
            // On a pipe or a file stdout is buffered in blocks, and the line would otherwise wait
            // there.
            std::fflush(stdout);
        }
    }

    const std::string tap_;
    const qevhost::TapReader& reader_;
    const HostCounters& counters_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The links beside the default folders that name the control files; removed when qevhost ends,
// however its start or its run ends.
class ControlLinks {
  public:
    // A link that cannot be made costs a warning and not the start, as the control file itself
    // works without it.
    ControlLinks(std::string folder, std::vector<std::string> files)
        : folder_(std::move(folder)), files_(std::move(files)) {
        for (const auto& file : files_) {
            std::string notice;
            if (!qevhost::MakeControlLink(qevhost::kControlRoot, folder_, file, &notice))
                Say("warning: %s", notice.c_str());
        }
    }
    ~ControlLinks() {
        for (const auto& file : files_)
            qevhost::RemoveControlLink(qevhost::kControlRoot, folder_, file);
    }

  private:
    std::string folder_;
    std::vector<std::string> files_;
};

std::string BaseName(const std::string& path) {
    // "/a/b.qev" gives "b.qev". Without a slash, npos plus 1 wraps to 0 and the whole string is
    // returned.
    return path.substr(path.rfind('/') + 1);
}

// The text brings its own leading space, so messages can append it directly: 0xC0000001 gives "
// (status 0xC0000001)", and nothing at all without verbose.
std::string StatusSuffix(bool verbose, unsigned status) {
    if (!verbose)
        return "";
    char text[32];
    std::snprintf(text, sizeof(text), " (status 0x%08X)", status);
    return text;
}

}  // namespace

// Brings the parts up from the inside out: driver, adapter, TAP interface, control folder,
// interface watch, capture file, reader. It then blocks in the server's Run until a stop, and
// takes them down in an order of its own, so that no part calls into one that has ended.
int main(int argc, char** argv) {
    HostOptions options;
    std::string error;
    qevhost::ParseResult parsed = qevhost::ParseHostOptions(argc, argv, &options);
    switch (parsed.what) {
        case qevhost::Parsed::Help:
        case qevhost::Parsed::Version:
            std::fputs(parsed.text.c_str(), stdout);
            return qevhost::kExitOk;
        case qevhost::Parsed::Bad:
            Say("%s (see qevhost --help)", parsed.text.c_str());
            return qevhost::kExitUsage;
        case qevhost::Parsed::Run:
            break;
    }
    constexpr int kFailed = qevhost::kExitFailure;

    // SIGINT, SIGTERM and SIGHUP stay blocked in every thread (the emulated processors among
    // them): the control file's server takes them with sigtimedwait while it runs. SIGUSR1 is
    // the reporter's.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    sigaddset(&stop_signals, SIGUSR1);
    // Must come before the first thread is started, as threads inherit the mask of the one that
    // creates them.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A write to a pipe or socket whose reader has left then fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    // Only the threads woken out of their reads take kWakeSignal; they unblock it themselves.
    qevhost::InstallWakeHandler();
    qevhost::BlockWakeSignal(true);

    // Checked before anything is made; the file itself is made once the start has succeeded.
    std::unique_ptr<qevhost::FrameCapture> capture;
    if (!options.capture.empty()) {
        capture = qevhost::FrameCapture::Prepare(options.capture, options.capture_overwrite,
                                                 options.dir, &error);
        if (!capture) {
            Say("%s", error.c_str());
            return kFailed;
        }
    }

    qev::MachineOptions machine_options;
    machine_options.processors = options.processors;
    machine_options.dpc_mode = qev::DpcMode::Threaded;
    machine_options.sleep_scale = 1.0;
    // Violations are gathered for UnloadAndCheck, which reports them and turns them into the exit
    // code.
    machine_options.on_violation = qev::VerifierAction::Record;
    machine_options.record_allocation_stacks = false;
    auto machine = std::make_unique<qev::Machine>(machine_options);

    std::string driver = options.driver.empty() ? DefaultDriverPath() : options.driver;
    // Checked for a path alone; a name without a slash is searched for by the loader, so access
    // would look in the wrong place.
    if (driver.find('/') != std::string::npos && access(driver.c_str(), R_OK) != 0) {
        Say("cannot load the driver image %s: %s", driver.c_str(), std::strerror(errno));
        return kFailed;
    }
    std::string refused;
    NTSTATUS loaded = machine->LoadDriver(driver, &refused);
    if (loaded != STATUS_SUCCESS) {
        // A refused file says why (a shared object's loader, or the x64 image's fault); one
        // that loaded had its DriverEntry fail.
        if (!refused.empty()) {
            Say("cannot load the driver image %s: it is not a qev driver image (%s)%s",
                driver.c_str(), refused.c_str(),
                StatusSuffix(options.verbose, unsigned(loaded)).c_str());
        } else {
            Say("cannot load the driver image %s: its DriverEntry failed%s", driver.c_str(),
                StatusSuffix(options.verbose, unsigned(loaded)).c_str());
        }
        return kFailed;
    }

    // The interface the adapter's callbacks may use, not owned. Null means there is none: before
    // it is set up, after it was deleted and during the teardown. The callbacks then drop what
    // they are given.
    std::atomic<qevhost::TapInterface*> bound{nullptr};
    HostCounters counters;
    qevhost::FrameCapture* capture_ptr = capture.get();
    qevhost::TapWriter tap_writer([&](const uint8_t* frame, size_t length) {
        qevhost::TapInterface* tap = bound.load();
        if (!tap)
            return;
        // A frame the interface refuses (it is down, say) is lost, as on a wire.
        if (tap->Write(frame, length) < 0) {
            counters.refused_by_tap.fetch_add(1);
        } else {
            counters.to_tap.fetch_add(1);
        }
    });
    // Set before the adapter starts, so that nothing it delivers finds the handler missing. The
    // capture comes before the write, so a frame that the interface refuses is still in the file.
    machine->OnReceive([&](qev::AdapterId, const uint8_t* frame, size_t length) {
        if (capture_ptr)
            capture_ptr->Record(frame, length);
        tap_writer.Write(frame, length, qevhost::RequestsBehind());
    });
    // A change reported while bound is null is dropped here; the carrier's first state comes from
    // the media query further down.
    machine->OnStatus([&](qev::AdapterId, NDIS_STATUS status) {
        qevhost::TapInterface* tap = bound.load();
        if (!tap)
            return;
        std::string e;
        if (status == NDIS_STATUS_MEDIA_CONNECT && !tap->SetCarrier(true, &e))
            Say("%s", e.c_str());
        if (status == NDIS_STATUS_MEDIA_DISCONNECT && !tap->SetCarrier(false, &e))
            Say("%s", e.c_str());
    });

    qev::AdapterId adapter = machine->AddAdapter(options.name, BuildRegistry(options));
    NDIS_STATUS started = machine->StartAdapter(adapter);
    if (started != NDIS_STATUS_SUCCESS) {
        Say("the adapter %s did not start: its initialization failed%s", options.name.c_str(),
            StatusSuffix(options.verbose, unsigned(started)).c_str());
        UnloadAndCheck(*machine);
        return kFailed;
    }
    // For failures once the adapter runs. Clearing bound first keeps frames and status changes
    // that the halt brings about away from the interface. It returns the exit code, so that
    // callers can return its result.
    auto halt_and_fail = [&]() {
        bound.store(nullptr);
        machine->HaltAdapter(adapter);
        UnloadAndCheck(*machine);
        return kFailed;
    };

    qev::Bytes mac, mtu_bytes, media;
    if (!QueryBytes(*machine, adapter, OID_802_3_CURRENT_ADDRESS, 6, &mac) ||
        !QueryBytes(*machine, adapter, OID_GEN_MAXIMUM_FRAME_SIZE, 4, &mtu_bytes) ||
        !QueryBytes(*machine, adapter, kOidMediaConnectStatus, 4, &media)) {
        Say("the adapter does not answer its MAC address, MTU or media state");
        return halt_and_fail();
    }
    // Kept apart from mtu, which may be lowered to what the interface carries: the reader and the
    // watch's messages go by the adapter's own figure.
    const int adapter_mtu = int(LittleEndian32(mtu_bytes));
    int mtu = adapter_mtu;
    // In NDIS, zero is the connected state.
    bool connected = LittleEndian32(media) == 0;

    auto tap = qevhost::TapInterface::Create(options.tap, &error);
    if (!tap) {
        Say("%s", error.c_str());
        return halt_and_fail();
    }
    if (!tap->SetMacAddress(mac.data(), &error)) {
        Say("%s", error.c_str());
        return halt_and_fail();
    }
    // With --mtu 9000 and an adapter that answers 1500, this says that 1500 is used. It already
    // names the capped value when the adapter's MTU exceeds the interface's limit.
    if (options.mtu && *options.mtu != mtu) {
        Say("--mtu %" PRId64 ": the adapter keeps at most %d; MTU %d is used", *options.mtu, mtu,
            mtu > qevhost::kTapMaximumMtu ? qevhost::kTapMaximumMtu : mtu);
    }
    if (mtu > qevhost::kTapMaximumMtu) {
        // Skipped when the message above was printed, so that one start gives one MTU notice.
        if (!options.mtu || *options.mtu == mtu) {
            Say("MTU %d given; the interface carries at most %d, the largest that the TAP "
                "interface and the adapter's 65535-byte frames both carry: MTU %d is used",
                mtu, qevhost::kTapMaximumMtu, qevhost::kTapMaximumMtu);
        }
        mtu = qevhost::kTapMaximumMtu;
    }
    if (!tap->SetMtu(mtu, &error) || !tap->SetCarrier(connected, &error)) {
        Say("%s", error.c_str());
        return halt_and_fail();
    }
    // Done once address, MTU and carrier are set, so that the adapter's frames meet a finished
    // interface.
    bound.store(tap.get());
    tap_writer.Start();

    // A default folder is this interface's own: gone again when qevhost ends, also when a killed
    // qevhost left it and this one found it there. After the server, which unmounts it.
    struct RemoveFolder {
        std::string dir;
        ~RemoveFolder() {
            // Empty when the user chose the folder, which then stays. rmdir removes nothing but an
            // empty folder, so files in it are kept.
            if (!dir.empty())
                rmdir(dir.c_str());
        }
    } default_folder{options.dir_given ? "" : options.dir};
    // The gate asks the server for its depth and the server is built with the gate, so this
    // pointer closes the circle. Until it is set the gate gets nullopt. The gate is declared first
    // and outlives the server, and must not be asked once the server is destroyed.
    qevhost::ControlFileServer* server_ptr = nullptr;
    qevhost::QueueGate gate([&]() -> std::optional<qevhost::QueueDepth> {
        return server_ptr ? server_ptr->Depth() : std::nullopt;
    });
    auto server =
        std::make_unique<qevhost::ControlFileServer>(*machine, capture.get(), mac.data(), &gate);
    server_ptr = server.get();
    // The default folders' parent stays: other qevhosts' folders may be in it.
    if (!options.dir_given && mkdir(qevhost::kControlRoot, 0755) != 0 && errno != EEXIST) {
        Say("cannot make %s: %s", qevhost::kControlRoot, std::strerror(errno));
        return halt_and_fail();
    }
    std::string notice;
    // In this order: the mount is tried once the clearing has succeeded, and whichever fails fills
    // the same error.
    if (!qevhost::ClearDeadMount(options.dir, &notice, &error) ||
        !server->Mount(options.dir, &error)) {
        Say("%s", error.c_str());
        return halt_and_fail();
    }
    if (!notice.empty())
        Say("%s", notice.c_str());
    if (auto warning = qevhost::PrivateMountNamespaceWarning(options.dir))
        Say("warning: %s", warning->c_str());
    std::vector<std::string> files;
    for (const auto& path : server->Paths())
        files.push_back(BaseName(path));
    // Stays null for a folder the user chose, which the startup line below also uses to leave out
    // the second path.
    std::unique_ptr<ControlLinks> links;
    if (!options.dir_given)
        links = std::make_unique<ControlLinks>(options.tap, files);

    // The interface is followed from now on: an MTU set on it by hand, and its deletion, which
    // stops qevhost (the control file's server takes the stop signals).
    std::atomic<bool> interface_gone{false};
    // Handed to both the watch and the reader, whose threads may notice the loss together; the
    // exchange lets the first one through. The SIGTERM is blocked in every thread, so if it comes
    // before Run it stays pending until the server takes it.
    auto gone = [&] {
        if (interface_gone.exchange(true))
            return;
        bound.store(nullptr);
        Say("the interface %s was deleted (or moved to another network namespace): stopping the "
            "adapter",
            options.tap.c_str());
        kill(getpid(), SIGTERM);
    };
    qevhost::InterfaceWatch::Events events;
    events.gone = gone;
    events.mtu_changed = [&](int now) {
        // The message counts whole frames: an adapter MTU of 1500 plus the 14-byte Ethernet header
        // makes 1514, and a VLAN tag of 4 makes 1518.
        if (now > adapter_mtu) {
            Say("the MTU of %s was set to %d; the adapter's is %d: frames larger than %d bytes "
                "(%d with a VLAN tag) that Linux sends on %s are refused and counted. Start "
                "qevhost with --mtu %d to carry them",
                options.tap.c_str(), now, adapter_mtu, adapter_mtu + 14, adapter_mtu + 18,
                options.tap.c_str(), now);
        } else {
            Say("the MTU of %s was set to %d (the adapter's is %d): every frame fits",
                options.tap.c_str(), now, adapter_mtu);
        }
    };
    // Given the MTU the interface was set to and not the adapter's, or a capped interface would be
    // reported as changed by its first notification.
    auto watch = qevhost::InterfaceWatch::Start(options.tap, mtu, events, &error);
    if (!watch) {
        Say("%s", error.c_str());
        return halt_and_fail();
    }
    // The last step whose failure ends the start. Frames that crossed before it are not in the
    // file.
    if (capture && !capture->Begin(&error)) {
        Say("%s", error.c_str());
        return halt_and_fail();
    }

    qevhost::TapReader reader(*machine, adapter, *tap, gate, adapter_mtu, gone);
    reader.Start();
    // Set before Run, as the server's receiving thread calls them around a write that it serves
    // itself.
    server->OnQuietWrite([&reader] { reader.Disarm(); }, [&reader] { reader.TakeAnswers(); });
    Reporter reporter(options.tap, reader, counters);

    std::string paths;
    for (const auto& p : server->Paths())
        paths += (paths.empty() ? "" : " ") + p;
    // The strings made in the arguments live until the call has returned, so their c_str pointers
    // hold that long.
    std::printf(
        "qevhost: adapter %s on %s, MAC %s, MTU %d, media %s; control file %s%s\n",
        options.name.c_str(), tap->name().c_str(), qevhost::FormatMac(mac.data()).c_str(), mtu,
        options.media_always_connected ? "always connected"
                                       : (connected ? "connected" : "disconnected"),
        paths.c_str(),
        links ? (" (also " + std::string(qevhost::kControlRoot) + "/" + files.front() + ")").c_str()
              : "");
    // Lets a script that waits for this line on a pipe see it at once.
    std::fflush(stdout);
    // A service manager learns that the control file is there (Type=notify).
    sd_notifyf(0, "READY=1\nSTATUS=adapter %s on %s; control file %s", options.name.c_str(),
               tap->name().c_str(), paths.c_str());

    // Blocks here for the whole of the service and returns after a stop signal, or when the folder
    // is unmounted or its device fails.
    server->Run();

    sd_notify(0, "STOPPING=1");
    Say("stopping");
    // First, so that no frame from the interface is put into an adapter being halted, and the gate
    // is no longer asked.
    reader.Stop();
    // Ends the open files and their waiting reads while the adapter is still there to take their
    // closes.
    server->CloseAll();
    machine->HaltAdapter(adapter);
    // After the halt, since the adapter can deliver frames up to then, and before bound is cleared
    // and the interface destroyed.
    tap_writer.Stop();
    bound.store(nullptr);
    // A fault found here sets the exit code but does not cut the teardown short.
    int rc = UnloadAndCheck(*machine);
    // Before the interface is destroyed, or its going could be taken for a deletion by hand, which
    // would set interface_gone and turn a good exit into a failure.
    watch.reset();
    // Removed before the unmount, so that no link is left pointing at a control file that has
    // gone.
    links.reset();
    server->Unmount();
    // The server holds a reference to the machine, so it is destroyed before it.
    server.reset();
    tap.reset();
    machine.reset();
    if (rc == qevhost::kExitOk)
        Say("stopped: %s, pool empty", reporter.Line().c_str());
    if (interface_gone.load()) {
        Say("stopped because the interface %s went away", options.tap.c_str());
        // A driver fault keeps its own code, which says more than the plain failure.
        if (rc == qevhost::kExitOk)
            rc = kFailed;
    }
    return rc;
}
