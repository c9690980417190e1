// qevhost: the qev adapter on a Linux TAP interface, its control device as a file.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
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

#include "host/control_file.h"
#include "host/control_mount.h"
#include "host/frame_capture.h"
#include "host/host_options.h"
#include "host/queue_gate.h"
#include "host/tap_interface.h"
#include "host/thread_wake.h"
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
    TapReader(qev::Machine& machine, qev::AdapterId adapter, qevhost::TapInterface& tap,
              qevhost::QueueGate& gate)
        : machine_(machine), adapter_(adapter), tap_(tap), gate_(gate) {}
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
                Say("TAP reader stopped: read: %s", std::strerror(errno));
                return false;
            }
            if (n == 0)
                continue;
            spec_.buffers[0].assign(buffer_.begin(), buffer_.begin() + n);
            // Counted before the send: a read waiting in the adapter takes the frame inside it.
            gate_.Sent();
            machine_.Send(adapter_, spec_);
            frames_.fetch_add(1);
        }
        return !stopping_.load();
    }

    qev::Machine& machine_;
    qev::AdapterId adapter_;
    qevhost::TapInterface& tap_;
    qevhost::QueueGate& gate_;
    std::thread thread_;
    int epoll_ = -1;
    std::atomic<bool> stopping_{false}, done_{false};
    std::atomic<uint64_t> frames_{0};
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
    int rc = 0;
    int64_t live = machine.LiveBlocks();
    if (live != 0) {
        Say("leak: %" PRId64 " pool blocks still allocated after the unload", live);
        for (const auto& line : machine.LiveBlockReport())
            Say("  %s", line.c_str());
        rc = 1;
    }
    auto violations = machine.Violations();
    for (const auto& v : violations)
        Say("verifier: %s", v.c_str());
    if (!violations.empty())
        rc = 1;
    return rc;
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

    // SIGINT, SIGTERM and SIGHUP stay blocked in every thread (the emulated processors among
    // them): the control file's server takes them with sigtimedwait while it runs.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Only the threads woken out of their reads take kWakeSignal; they unblock it themselves.
    qevhost::InstallWakeHandler();
    qevhost::BlockWakeSignal(true);

    std::unique_ptr<qevhost::FrameCapture> capture;
    if (!options.capture.empty()) {
        capture = qevhost::FrameCapture::Open(options.capture, &error);
        if (!capture) {
            Say("%s", error.c_str());
            return 1;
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
    NTSTATUS loaded = machine->LoadDriver(driver);
    if (loaded != STATUS_SUCCESS) {
        Say("cannot load the driver image %s: status 0x%08X", driver.c_str(), unsigned(loaded));
        return 1;
    }

    std::atomic<qevhost::TapInterface*> bound{nullptr};
    std::atomic<uint64_t> tap_writes{0}, tap_write_errors{0};
    qevhost::FrameCapture* capture_ptr = capture.get();
    TapWriter tap_writer([&](const uint8_t* frame, size_t length) {
        qevhost::TapInterface* tap = bound.load();
        if (!tap)
            return;
        // A frame the interface refuses (it is down, say) is lost, as on a wire.
        if (tap->Write(frame, length) < 0) {
            tap_write_errors.fetch_add(1);
        } else {
            tap_writes.fetch_add(1);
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
        Say("the adapter %s did not start: status 0x%08X", options.name.c_str(), unsigned(started));
        UnloadAndCheck(*machine);
        return 1;
    }
    auto halt_and_fail = [&]() {
        machine->HaltAdapter(adapter);
        UnloadAndCheck(*machine);
        return 1;
    };

    qev::Bytes mac, mtu_bytes, media;
    if (!QueryBytes(*machine, adapter, OID_802_3_CURRENT_ADDRESS, 6, &mac) ||
        !QueryBytes(*machine, adapter, OID_GEN_MAXIMUM_FRAME_SIZE, 4, &mtu_bytes) ||
        !QueryBytes(*machine, adapter, kOidMediaConnectStatus, 4, &media)) {
        Say("the adapter does not answer its MAC address, MTU or media state");
        return halt_and_fail();
    }
    int mtu = int(LittleEndian32(mtu_bytes));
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
    if (mtu > qevhost::kTapMaximumMtu) {
        Say("MTU %d lowered to %d: the largest that the TAP interface and the adapter's "
            "65535-byte frames both carry",
            mtu, qevhost::kTapMaximumMtu);
        mtu = qevhost::kTapMaximumMtu;
    }
    if (!tap->SetMtu(mtu, &error) || !tap->SetCarrier(connected, &error)) {
        Say("%s", error.c_str());
        return halt_and_fail();
    }
    bound.store(tap.get());
    tap_writer.Start();

    qevhost::ControlFileServer* server_ptr = nullptr;
    qevhost::QueueGate gate([&]() -> std::optional<qevhost::QueueDepth> {
        return server_ptr ? server_ptr->Depth() : std::nullopt;
    });
    auto server =
        std::make_unique<qevhost::ControlFileServer>(*machine, capture.get(), mac.data(), &gate);
    server_ptr = server.get();
    if (!server->Mount(options.dir, &error)) {
        Say("%s", error.c_str());
        bound.store(nullptr);
        return halt_and_fail();
    }
    if (auto warning = qevhost::PrivateMountNamespaceWarning(options.dir))
        Say("warning: %s", warning->c_str());
    TapReader reader(*machine, adapter, *tap, gate);
    reader.Start();
    server->OnQuietWrite([&reader] { reader.Disarm(); }, [&reader] { reader.TakeAnswers(); });

    std::string paths;
    for (const auto& p : server->Paths())
        paths += (paths.empty() ? "" : " ") + p;
    std::printf("qevhost: adapter %s on %s, MAC %s, MTU %d, media %s; control file %s\n",
                options.name.c_str(), tap->name().c_str(), qevhost::FormatMac(mac.data()).c_str(),
                mtu,
                options.media_always_connected ? "always connected"
                                               : (connected ? "connected" : "disconnected"),
                paths.c_str());
    std::fflush(stdout);

    server->Run();

    Say("stopping");
    reader.Stop();
    server->CloseAll();
    machine->HaltAdapter(adapter);
    tap_writer.Stop();
    bound.store(nullptr);
    int rc = UnloadAndCheck(*machine);
    server->Unmount();
    server.reset();
    tap.reset();
    machine.reset();
    if (rc == 0) {
        Say("stopped: %" PRIu64 " frames from %s, %" PRIu64 " to it (%" PRIu64
            " refused), pool empty",
            reader.frames(), options.tap.c_str(), tap_writes.load(), tap_write_errors.load());
    }
    return rc;
}
