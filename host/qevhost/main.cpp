// qevhost: the qev adapter on a Linux TAP interface, its control device as a file.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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
#include "host/qevhost/tap_interface.h"
#include "platform/machine.h"

using qevhost::HostOptions;

namespace {

constexpr NDIS_OID kOidMediaConnectStatus = 0x00010114;

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("qevhost: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

std::string DefaultDriverPath() {
    char exe[PATH_MAX];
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
    return beside.empty() ? "libqevdrv.so" : beside;
}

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

bool QueryBytes(qev::Machine& machine, qev::AdapterId adapter, NDIS_OID oid, size_t length,
                qev::Bytes* out) {
    qev::OidResult result = machine.QueryOid(adapter, oid, ULONG(length));
    if (result.status != NDIS_STATUS_SUCCESS || result.data.size() < length)
        return false;
    out->assign(result.data.begin(), result.data.begin() + long(length));
    return true;
}

uint32_t LittleEndian32(const qev::Bytes& b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Frames that Linux transmits on the interface go to the adapter's send handler.
class TapReader {
  public:
    // Frames longer than the adapter's MTU allows (with a VLAN tag, when they carry one) are
    // refused; `gone` is told when the interface is detached under the reader.
    TapReader(qev::Machine& machine, qev::AdapterId adapter, qevhost::TapInterface& tap,
              qevhost::QueueGate& gate, int adapter_mtu, std::function<void()> gone)
        : machine_(machine),
          adapter_(adapter),
          tap_(tap),
          gate_(gate),
          adapter_mtu_(adapter_mtu),
          gone_(std::move(gone)) {}
    ~TapReader() {
        Stop();
        if (epoll_ >= 0)
            close(epoll_);
    }
    void Start() {
        // Read without waiting: the thread waits in epoll instead, so that another thread may
        // take frames between its reads. The interface wakes it once for each arming.
        fcntl(tap_.fd(), F_SETFL, fcntl(tap_.fd(), F_GETFL) | O_NONBLOCK);
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        epoll_event armed = {EPOLLIN | EPOLLONESHOT, {}};
        epoll_ctl(epoll_, EPOLL_CTL_ADD, tap_.fd(), &armed);
        thread_ = std::thread([this] {
            Loop();
            done_ = true;
        });
    }
    void Stop() {
        if (!thread_.joinable())
            return;
        stopping_ = true;
        gate_.Stop();
        qevhost::WakeUntil(thread_.native_handle(), done_);
        thread_.join();
    }
    uint64_t frames() const { return frames_.load(); }
    uint64_t oversized() const { return oversized_.load(); }

    // A frame written to the interface is taken in by Linux within the write, and what Linux
    // answers at once (an echo reply, a TCP acknowledgement) is already waiting here when the
    // write returns. The writing thread takes it, sparing the reader's wake-up on a quiet link;
    // if the reader is taking frames already, they are left to it.
    void TakeAnswers() {
        {
            std::unique_lock<std::mutex> lock(taking_, std::try_to_lock);
            if (lock.owns_lock())
                Take([this] { return gate_.HasRoom(); });
        }
        Arm(true);
    }

    // Before a write whose answers the writing thread takes itself: the reader is not woken for
    // them. TakeAnswers arms it again, and an arming that finds a frame waiting wakes it.
    void Disarm() { Arm(false); }

  private:
    // The thread waits in epoll, and a stop wakes it there (kWakeSignal).
    void Loop() {
        qevhost::BlockWakeSignal(false);
        while (!stopping_.load()) {
            epoll_event event;
            if (epoll_wait(epoll_, &event, 1, -1) < 0) {
                if (errno == EINTR)
                    continue;
                Say("TAP reader stopped: epoll: %s", std::strerror(errno));
                return;
            }
            {
                std::lock_guard<std::mutex> lock(taking_);
                // Nothing is taken from the interface while the adapter could not queue it.
                if (!Take([this] { return gate_.WaitForRoom(); }))
                    return;
            }
            Arm(true);
        }
    }

    void Arm(bool on) {
        epoll_event armed = {on ? uint32_t(EPOLLIN | EPOLLONESHOT) : uint32_t(EPOLLONESHOT), {}};
        epoll_ctl(epoll_, EPOLL_CTL_MOD, tap_.fd(), &armed);
    }

    // Under taking_, so that frames reach the adapter in the interface's order: hands over the
    // frames the interface holds, each once `room` allows. False when the interface failed or
    // the gate stopped.
    template <typename Room>
    bool Take(Room room) {
        while (room()) {
            ssize_t n = read(tap_.fd(), buffer_.data(), buffer_.size());
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    return true;
                // The interface was deleted (or moved away) under its descriptor.
                if (errno == EBADFD) {
                    gone_();
                    return false;
                }
                Say("TAP reader stopped: read: %s", std::strerror(errno));
                return false;
            }
            if (n == 0)
                continue;
            if (size_t(n) > LargestFrame(buffer_.data(), size_t(n))) {
                Oversized(size_t(n));
                continue;
            }
            spec_.buffers[0].assign(buffer_.begin(), buffer_.begin() + n);
            // Counted before the send: a read waiting in the adapter takes the frame inside it.
            gate_.Sent();
            machine_.Send(adapter_, spec_);
            frames_.fetch_add(1);
        }
        return !stopping_.load();
    }

    // The largest frame the adapter takes, as its MTU and the frame's own header say.
    size_t LargestFrame(const uint8_t* frame, size_t length) const {
        constexpr size_t kHeader = 14, kTag = 4;
        const bool tagged = length >= kHeader && frame[12] == 0x81 && frame[13] == 0x00;
        return size_t(adapter_mtu_) + kHeader + (tagged ? kTag : 0);
    }

    // Said at the first such frame and then at every doubling of the count, so that a stream of
    // them is reported without flooding the log.
    void Oversized(size_t length) {
        const uint64_t count = oversized_.fetch_add(1) + 1;
        if ((count & (count - 1)) != 0)
            return;
        Say("a frame of %zu bytes from %s refused: the adapter takes frames of MTU %d (%d bytes, "
            "%d with a VLAN tag); %" PRIu64 " refused so far",
            length, tap_.name().c_str(), adapter_mtu_, adapter_mtu_ + 14, adapter_mtu_ + 18, count);
    }

    qev::Machine& machine_;
    qev::AdapterId adapter_;
    qevhost::TapInterface& tap_;
    qevhost::QueueGate& gate_;
    const int adapter_mtu_;
    std::function<void()> gone_;
    std::thread thread_;
    int epoll_ = -1;
    std::atomic<bool> stopping_{false}, done_{false};
    std::atomic<uint64_t> frames_{0}, oversized_{0};
    std::mutex taking_;  // one thread takes frames from the interface at a time
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(65536);
    // One packet, reused: its buffer keeps its room from frame to frame.
    qev::PacketSpec spec_ = [] {
        qev::PacketSpec spec = qev::PacketSpec::Frame(qev::Bytes());
        spec.buffers[0].reserve(65536);
        return spec;
    }();
};

// Frames the adapter indicates go to the interface, in the order indicated. Writing one runs
// Linux's network stack for it in the writing thread; while writes queue up behind the one
// being served, a thread of its own does that, so that serving the next write goes on
// meanwhile. Otherwise the frame is written at once, and what Linux answers is there when the
// write returns (see TapReader::TakeAnswers).
class TapWriter {
  public:
    using Emit = std::function<void(const uint8_t*, size_t)>;
    explicit TapWriter(Emit emit) : emit_(std::move(emit)) {}
    ~TapWriter() { Stop(); }

    void Start() {
        thread_ = std::thread([this] { Loop(); });
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    void Write(const uint8_t* frame, size_t length, bool hand_on) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!thread_.joinable() || stopping_ || (!hand_on && queue_.empty() && !busy_)) {
            busy_ = true;
            lock.unlock();
            emit_(frame, length);
            lock.lock();
            busy_ = false;
            if (!queue_.empty())
                ready_.notify_one();
            return;
        }
        // No frame is dropped: a producer ahead of the interface waits for room.
        room_.wait(lock, [&] { return queue_.size() < kMost || stopping_; });
        std::vector<uint8_t> copy;
        if (!spare_.empty()) {
            copy = std::move(spare_.back());
            spare_.pop_back();
        }
        copy.assign(frame, frame + length);
        queue_.push_back(std::move(copy));
        if (!busy_)
            ready_.notify_one();
    }

  private:
    static constexpr size_t kMost = 256;

    void Loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ready_.wait(lock, [&] { return (!queue_.empty() && !busy_) || stopping_; });
            if (queue_.empty() || busy_) {
                if (stopping_)
                    return;
                continue;
            }
            std::vector<uint8_t> frame = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            room_.notify_one();
            emit_(frame.data(), frame.size());
            lock.lock();
            busy_ = false;
            if (spare_.size() < kMost)
                spare_.push_back(std::move(frame));
        }
    }

    Emit emit_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::vector<uint8_t>> queue_;
    std::vector<std::vector<uint8_t>> spare_;
    bool busy_ = false;  // a frame is being written, by the thread or in place
    bool stopping_ = false;
};

// Unloads the driver and checks that it left nothing behind. 0 when clean.
int UnloadAndCheck(qev::Machine& machine) {
    machine.UnloadDriver();
    int rc = qevhost::kExitOk;
    int64_t live = machine.LiveBlocks();
    if (live != 0) {
        Say("leak: %" PRId64 " pool blocks still allocated after the unload", live);
        for (const auto& line : machine.LiveBlockReport())
            Say("  %s", line.c_str());
        rc = qevhost::kExitDriverFault;
    }
    auto violations = machine.Violations();
    for (const auto& v : violations)
        Say("verifier: %s", v.c_str());
    if (!violations.empty())
        rc = qevhost::kExitDriverFault;
    return rc;
}

// What qevhost counts itself, beside the adapter's status text.
struct HostCounters {
    std::atomic<uint64_t> to_tap{0}, refused_by_tap{0};
};

// Prints qevhost's counters on SIGUSR1, from a thread of its own (the signal stays blocked in
// every other thread).
class Reporter {
  public:
    Reporter(const std::string& tap, const TapReader& reader, const HostCounters& counters)
        : tap_(tap), reader_(reader), counters_(counters) {
        thread_ = std::thread([this] { Loop(); });
    }
    ~Reporter() {
        stopping_ = true;
        pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
    }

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
        while (sigwait(&wanted, &signal) == 0 && !stopping_.load()) {
            std::printf("qevhost: %s\n", Line().c_str());
            std::fflush(stdout);
        }
    }

    const std::string tap_;
    const TapReader& reader_;
    const HostCounters& counters_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The links beside the default folders that name the control files; removed when qevhost ends,
// however its start or its run ends.
class ControlLinks {
  public:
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
    return path.substr(path.rfind('/') + 1);
}

std::string StatusSuffix(bool verbose, unsigned status) {
    if (!verbose)
        return "";
    char text[32];
    std::snprintf(text, sizeof(text), " (status 0x%08X)", status);
    return text;
}

}  // namespace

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
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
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
    machine_options.on_violation = qev::VerifierAction::Record;
    machine_options.record_allocation_stacks = false;
    auto machine = std::make_unique<qev::Machine>(machine_options);

    std::string driver = options.driver.empty() ? DefaultDriverPath() : options.driver;
    if (driver.find('/') != std::string::npos && access(driver.c_str(), R_OK) != 0) {
        Say("cannot load the driver image %s: %s", driver.c_str(), std::strerror(errno));
        return kFailed;
    }
    NTSTATUS loaded = machine->LoadDriver(driver);
    if (loaded != STATUS_SUCCESS) {
        Say("cannot load the driver image %s: it is not a qev driver image, or its DriverEntry "
            "failed%s",
            driver.c_str(), StatusSuffix(options.verbose, unsigned(loaded)).c_str());
        return kFailed;
    }

    std::atomic<qevhost::TapInterface*> bound{nullptr};
    HostCounters counters;
    qevhost::FrameCapture* capture_ptr = capture.get();
    TapWriter tap_writer([&](const uint8_t* frame, size_t length) {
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
    machine->OnReceive([&](qev::AdapterId, const uint8_t* frame, size_t length) {
        if (capture_ptr)
            capture_ptr->Record(frame, length);
        tap_writer.Write(frame, length, qevhost::RequestsBehind());
    });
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
    const int adapter_mtu = int(LittleEndian32(mtu_bytes));
    int mtu = adapter_mtu;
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
    if (options.mtu && *options.mtu != mtu) {
        Say("--mtu %" PRId64 ": the adapter keeps at most %d; MTU %d is used", *options.mtu, mtu,
            mtu > qevhost::kTapMaximumMtu ? qevhost::kTapMaximumMtu : mtu);
    }
    if (mtu > qevhost::kTapMaximumMtu) {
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
    bound.store(tap.get());
    tap_writer.Start();

    // A default folder is this interface's own: gone again when qevhost ends, also when a killed
    // qevhost left it and this one found it there. After the server, which unmounts it.
    struct RemoveFolder {
        std::string dir;
        ~RemoveFolder() {
            if (!dir.empty())
                rmdir(dir.c_str());
        }
    } default_folder{options.dir_given ? "" : options.dir};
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
    std::unique_ptr<ControlLinks> links;
    if (!options.dir_given)
        links = std::make_unique<ControlLinks>(options.tap, files);

    // The interface is followed from now on: an MTU set on it by hand, and its deletion, which
    // stops qevhost (the control file's server takes the stop signals).
    std::atomic<bool> interface_gone{false};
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
    auto watch = qevhost::InterfaceWatch::Start(options.tap, mtu, events, &error);
    if (!watch) {
        Say("%s", error.c_str());
        return halt_and_fail();
    }
    if (capture && !capture->Begin(&error)) {
        Say("%s", error.c_str());
        return halt_and_fail();
    }

    TapReader reader(*machine, adapter, *tap, gate, adapter_mtu, gone);
    reader.Start();
    server->OnQuietWrite([&reader] { reader.Disarm(); }, [&reader] { reader.TakeAnswers(); });
    Reporter reporter(options.tap, reader, counters);

    std::string paths;
    for (const auto& p : server->Paths())
        paths += (paths.empty() ? "" : " ") + p;
    std::printf(
        "qevhost: adapter %s on %s, MAC %s, MTU %d, media %s; control file %s%s\n",
        options.name.c_str(), tap->name().c_str(), qevhost::FormatMac(mac.data()).c_str(), mtu,
        options.media_always_connected ? "always connected"
                                       : (connected ? "connected" : "disconnected"),
        paths.c_str(),
        links ? (" (also " + std::string(qevhost::kControlRoot) + "/" + files.front() + ")").c_str()
              : "");
    std::fflush(stdout);
    // A service manager learns that the control file is there (Type=notify).
    sd_notifyf(0, "READY=1\nSTATUS=adapter %s on %s; control file %s", options.name.c_str(),
               tap->name().c_str(), paths.c_str());

    server->Run();

    sd_notify(0, "STOPPING=1");
    Say("stopping");
    reader.Stop();
    server->CloseAll();
    machine->HaltAdapter(adapter);
    tap_writer.Stop();
    bound.store(nullptr);
    int rc = UnloadAndCheck(*machine);
    watch.reset();
    links.reset();
    server->Unmount();
    server.reset();
    tap.reset();
    machine.reset();
    if (rc == qevhost::kExitOk)
        Say("stopped: %s, pool empty", reporter.Line().c_str());
    if (interface_gone.load()) {
        Say("stopped because the interface %s went away", options.tap.c_str());
        if (rc == qevhost::kExitOk)
            rc = kFailed;
    }
    return rc;
}
