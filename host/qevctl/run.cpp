// qevctl run: holds the device open, applies the settings and moves frames until stopped.
//
// Each direction has its own thread: frames read from the device go out over UDP (or back as
// echo replies) in one thread, datagrams from the peer are written to the device in the other.
// Neither waits on the other, and each keeps its frames in order. Each keeps several reads or
// writes in flight on the device (AIO), so that their round trips through qevhost overlap; on a
// kernel or file without it, one call at a time. The main thread waits for signals: SIGUSR1
// prints the status text, SIGINT/SIGTERM/SIGHUP stop.
#include "host/qevctl/run.h"

#include <fcntl.h>
#include <linux/sock_diag.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/common/thread_wake.h"
#include "host/qevctl/device.h"
#include "host/qevctl/device_aio.h"
#include "host/qevctl/packet_reflector.h"
#include "host/qevctl/udp_tunnel.h"

namespace qevhost {
namespace {

// Reads kept waiting in the adapter and writes kept in flight. The frames a link carries are
// bounded by the reads in flight over their round trip, so nearly the adapter's whole read
// queue (16) is used; two places stay for the read-ahead of a poll, which would otherwise be
// refused and end the tunnel.
constexpr unsigned kReadsInFlight = 14;
constexpr unsigned kWritesInFlight = 16;
constexpr int64_t kSecond = 1000 * 1000 * 1000;  // ns
// Completed reads are read again together, once this many have come back: each submission wakes
// qevhost, and the reads still waiting meanwhile are plenty for the frames a round trip brings.
constexpr unsigned kReadAgainBatch = kReadsInFlight / 2;
// A thread that has just moved frames looks for the next ones this long before it sleeps: a
// wake-up costs 25-50 us on a machine whose idle processors halt, and while frames flow the next
// ones mostly come sooner. After the last frame it sleeps: an idle tunnel spends nothing.
constexpr auto kSpin = std::chrono::microseconds(50);

// Whether `ready` came true within kSpin.
template <typename Ready>
bool SpinUntil(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    do {
        if (ready())
            return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } while (std::chrono::steady_clock::now() < until);
    return ready();
}

// The peer's address, set once at start (--udp-peer) or learnt from each datagram.
class PeerAddress {
  public:
    void Set(const sockaddr_in& peer) {
        std::lock_guard<std::mutex> lock(mutex_);
        peer_ = peer;
        known_ = true;
    }
    bool Get(sockaddr_in* peer) {
        std::lock_guard<std::mutex> lock(mutex_);
        *peer = peer_;
        return known_;
    }

  private:
    std::mutex mutex_;
    sockaddr_in peer_{};
    bool known_ = false;
};

struct Counters {
    std::atomic<uint64_t> read{0}, written{0}, reflected{0}, sent{0}, received{0}, refused{0},
        errors{0};
    // Datagrams the UDP socket dropped (its buffer full): the socket's own count.
    std::atomic<uint64_t> socket_lost{0};
};

class Tunnel {
  public:
    Tunnel(int device, int udp, const RunOptions& options)
        : device_(device),
          udp_(udp),
          options_(options),
          bare_ip_(options.point_to_point || options.subnet) {
        if (options.udp_peer)
            peer_.Set(*options.udp_peer);
    }

    // Runs both directions until a stop signal or until one of them fails; 0 when stopped by
    // a signal with nothing wrong. `signals` are blocked in the calling thread.
    int Run(const sigset_t& signals) {
        main_ = pthread_self();
        read_room_ = ReadRoom(device_);
        SetUpAio();
        // The workers take kWakeSignal (its handler interrupts their call); this thread keeps
        // every signal blocked for sigwait, and a worker that ends on its own wakes it with the
        // same signal.
        sigset_t worker_mask = signals;
        sigdelset(&worker_mask, kWakeSignal);
        pthread_sigmask(SIG_SETMASK, &worker_mask, nullptr);
        std::thread out([this] { Finish(FromDevice(), &out_done_); });
        std::thread in;
        if (udp_ >= 0)
            in = std::thread([this] { Finish(FromPeer(), &in_done_); });
        pthread_sigmask(SIG_SETMASK, &signals, nullptr);
        // A worker that ended before this wait began left its signal pending here.
        while (!ended_.load()) {
            int signal = sigwaitinfo(&signals, nullptr);
            if (signal == SIGUSR1)
                PrintStatus(true);
            else if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP)
                break;
        }
        stop_ = true;
        Wake(out, out_done_);
        if (in.joinable())
            Wake(in, in_done_);
        return failed_.load() ? 1 : 0;
    }

    // The adapter's status text, then (on SIGUSR1) the tunnel's own counters.
    void PrintStatus(bool with_counters) {
        std::string text = StatusText(device_);
        if (!text.empty())
            std::printf("%s\n", text.c_str());
        if (with_counters)
            std::printf("%s\n", CountersLine().c_str());
        std::fflush(stdout);
    }

    std::string CountersLine() {
        RefreshSocketLost();
        const Counters& c = counters_;
        char line[320];
        std::snprintf(line, sizeof(line),
                      "qevctl: %" PRIu64 " frames read, %" PRIu64 " written (%" PRIu64
                      " echo replies), %" PRIu64 " sent and %" PRIu64 " received over UDP (%" PRIu64
                      " from other addresses dropped), %" PRIu64
                      " lost at the UDP socket (its buffer full), %" PRIu64 " errors",
                      c.read.load(), c.written.load(), c.reflected.load(), c.sent.load(),
                      c.received.load(), c.refused.load(), c.socket_lost.load(), c.errors.load());
        return line;
    }

    bool device_gone() const { return device_gone_.load(); }

  private:
    // A worker's result: true when it stopped because it was told to. Its last act.
    void Finish(bool clean, std::atomic<bool>* done) {
        if (!clean)
            failed_ = true;
        ended_ = true;
        pthread_kill(main_, kWakeSignal);
        *done = true;
    }

    // Interrupts the worker's blocking call until it has seen the stop and returned. The thread
    // is signalled only before it is joined.
    static void Wake(std::thread& worker, const std::atomic<bool>& done) {
        WakeUntil(worker.native_handle(), done);
        worker.join();
    }

    // A read takes room for the largest frame the adapter's MTU lets the system send, with a
    // VLAN tag: a direct read pins every page of its buffer, and 64 KiB for a 1.5 KB frame
    // costs more than the frame. A frame above it is refused by the adapter and counted as an
    // error. Without the MTU, any frame.
    static size_t ReadRoom(int device) {
        constexpr size_t kHeaderAndTag = 14 + 4;
        std::vector<uint8_t> out;
        uint32_t mtu = 0;
        if (!Control(device, QEV_CTL_GET_MTU, nullptr, 0, sizeof(mtu), &out) ||
            out.size() < sizeof(mtu))
            return kLargestFrame;
        std::memcpy(&mtu, out.data(), sizeof(mtu));
        return std::min<size_t>(kLargestFrame, size_t(mtu) + kHeaderAndTag);
    }

    // Several reads and writes in flight when the descriptor takes O_DIRECT and AIO is there.
    void SetUpAio() {
        int flags = fcntl(device_, F_GETFL);
        if (flags < 0 || fcntl(device_, F_SETFL, flags | O_DIRECT) != 0)
            return;
        auto reads = std::make_unique<AioSlots>(device_, kReadsInFlight, read_room_);
        auto writes = std::make_unique<AioSlots>(device_, kWritesInFlight, kLargestFrame);
        if (reads->Setup() != 0 || writes->Setup() != 0) {
            fcntl(device_, F_SETFL, flags);
            return;
        }
        reads_ = std::move(reads);
        writes_ = std::move(writes);
    }

    // Device to peer.
    bool FromDevice() { return reads_ ? FromDeviceAio() : FromDeviceOneByOne(); }

    bool FromDeviceOneByOne() {
        std::vector<uint8_t> buffer(read_room_);
        while (!stop_.load()) {
            ssize_t got = read(device_, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EMSGSIZE) {
                    ++counters_.errors;
                    continue;
                }
                if (stop_.load())
                    return true;
                Gone("read", errno);
                return false;
            }
            if (!Forward(buffer.data(), size_t(got)))
                return false;
        }
        return true;
    }

    // Every slot is a read waiting in the adapter. The frames of a batch of completions go
    // out in one call, and their slots are read again after it, once kReadAgainBatch are back.
    bool FromDeviceAio() {
        std::vector<unsigned> again;
        for (unsigned i = 0; i < reads_->depth(); ++i)
            again.push_back(i);
        std::vector<AioSlots::Done> done;
        Outgoing out;
        while (!stop_.load()) {
            if (again.size() >= kReadAgainBatch) {
                int taken = reads_->SubmitReads(again.data(), unsigned(again.size()));
                if (taken != int(again.size())) {
                    Gone("read", taken < 0 ? -taken : EAGAIN);
                    return false;
                }
                again.clear();
            }
            SpinUntil([this] { return reads_->AnyDone() || stop_.load(); });
            int got = reads_->Wait(1, -1, &done);
            if (got == -EINTR)
                continue;
            if (got < 0) {
                Gone("read", -got);
                return false;
            }
            int failure = 0;
            bool empty = false;
            for (const auto& d : done) {
                if (d.result == 0) {
                    empty = true;
                } else if (d.result > 0) {
                    if (!Forward(reads_->buffer(d.slot), size_t(d.result), &out))
                        return false;
                } else if (d.result == -EMSGSIZE) {
                    ++counters_.errors;
                } else if (d.result != -EINTR && failure == 0) {
                    failure = int(-d.result);  // after the frames of this batch
                }
                again.push_back(d.slot);
            }
            SendAll(&out);
            if (failure != 0) {
                if (stop_.load())
                    return true;
                Gone("read", failure);
                return false;
            }
            if (empty) {
                // A server that ends asynchronous reads at once with nothing (one that tells
                // the kernel the file is empty): one read at a time, then.
                reads_->WaitAll(kSecond, &done);
                return FromDeviceOneByOne();
            }
        }
        return true;
    }

    // One datagram of a sendmmsg(2) or recvmmsg(2): its address and its bytes.
    static mmsghdr Datagram(sockaddr_in* address, iovec* bytes) {
        mmsghdr message{};
        message.msg_hdr.msg_name = address;
        message.msg_hdr.msg_namelen = sizeof(*address);
        message.msg_hdr.msg_iov = bytes;
        message.msg_hdr.msg_iovlen = 1;
        return message;
    }

    // The socket's count of the datagrams it dropped, read off the socket. The same count also
    // comes with each datagram received (SO_RXQ_OVFL), but as it was when that datagram was
    // queued: a burst dropped behind a full buffer would show only with later traffic.
    void RefreshSocketLost() {
        if (udp_ < 0)
            return;
        uint32_t info[SK_MEMINFO_VARS] = {};
        socklen_t length = sizeof(info);
        if (getsockopt(udp_, SOL_SOCKET, SO_MEMINFO, info, &length) == 0 &&
            length > SK_MEMINFO_DROPS * sizeof(uint32_t))
            counters_.socket_lost = info[SK_MEMINFO_DROPS];
    }

    // Datagrams gathered for one sendmmsg(2).
    struct Outgoing {
        sockaddr_in peer{};
        std::vector<iovec> frames;
    };

    void SendAll(Outgoing* out) {
        size_t first = 0;
        while (first < out->frames.size()) {
            mmsghdr messages[kReadsInFlight];
            unsigned count = unsigned(std::min<size_t>(kReadsInFlight, out->frames.size() - first));
            for (unsigned i = 0; i < count; ++i)
                messages[i] = Datagram(&out->peer, &out->frames[first + i]);
            int sent = sendmmsg(udp_, messages, count, 0);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0) {
                ++counters_.errors;  // this datagram is lost; the others are tried
                sent = 1;
            } else {
                counters_.sent += unsigned(sent);
            }
            first += size_t(sent);
        }
        out->frames.clear();
    }

    // One frame from the device: out over UDP (gathered in `out` when given), or answered when
    // it is an echo request.
    bool Forward(const uint8_t* frame, size_t length, Outgoing* out = nullptr) {
        ++counters_.read;
        if (options_.verbose)
            PrintFrame("read", frame, length);
        sockaddr_in peer;
        if (options_.reflect && ReflectEchoRequest(frame, length, !bare_ip_, &reply_)) {
            if (!Write(reply_.data(), reply_.size()))
                return false;
            ++counters_.reflected;
        } else if (udp_ >= 0 && peer_.Get(&peer)) {
            if (out) {
                out->peer = peer;  // the latest: a learnt peer may move
                out->frames.push_back({const_cast<uint8_t*>(frame), length});
            } else if (sendto(udp_, frame, length, 0, reinterpret_cast<sockaddr*>(&peer),
                              sizeof(peer)) < 0) {
                ++counters_.errors;
            } else {
                ++counters_.sent;
            }
        }
        return true;
    }

    // Peer to device: one datagram, one write.
    bool FromPeer() { return writes_ ? FromPeerAio() : FromPeerOneByOne(); }

    bool FromPeerOneByOne() {
        std::vector<uint8_t> buffer(kLargestFrame);
        while (!stop_.load()) {
            ssize_t got = Receive(buffer.data(), buffer.size());
            if (got == -2)
                continue;
            if (got < 0)
                return got == -1 && stop_.load();
            if (!Write(buffer.data(), size_t(got)))
                return false;
        }
        return true;
    }

    // Datagrams are received into free slots, as many as are waiting, and written from
    // there in one call; slots come back as their writes complete.
    bool FromPeerAio() {
        std::vector<unsigned> free;
        for (unsigned i = 0; i < writes_->depth(); ++i)
            free.push_back(i);
        std::vector<AioSlots::Done> done;
        mmsghdr messages[kWritesInFlight];
        iovec buffers[kWritesInFlight];
        sockaddr_in from[kWritesInFlight];
        unsigned slots[kWritesInFlight], again[kWritesInFlight];
        size_t lengths[kWritesInFlight];
        bool ok = true;
        while (ok && !stop_.load()) {
            // The writes done so far free their slots first, so that the datagrams waiting are
            // taken in as few calls as can be; with every slot in flight, wait for one.
            if (free.empty() || (writes_->in_flight() > 0 && writes_->AnyDone())) {
                const bool must = free.empty();
                int got = writes_->Wait(must ? 1 : 0, must ? -1 : 0, &done);
                if (got == -EINTR)
                    continue;
                ok = got >= 0 && Written(done, &free);
                if (!ok || free.empty())
                    continue;
            }
            const unsigned room = unsigned(free.size());
            for (unsigned i = 0; i < room; ++i) {
                buffers[i] = {writes_->buffer(free[room - 1 - i]), kLargestFrame};
                messages[i] = Datagram(&from[i], &buffers[i]);
            }
            // What is there already, else what comes within the spin, else a wait for one.
            int got = recvmmsg(udp_, messages, room, MSG_DONTWAIT, nullptr);
            if (got < 0 && errno == EAGAIN) {
                SpinUntil([&] {
                    got = recvmmsg(udp_, messages, room, MSG_DONTWAIT, nullptr);
                    return got >= 0 || errno != EAGAIN || stop_.load();
                });
            }
            if (got < 0 && errno == EAGAIN && !stop_.load())
                got = recvmmsg(udp_, messages, room, MSG_WAITFORONE, nullptr);
            if (got < 0) {
                if (errno == EINTR && !stop_.load())
                    continue;
                if (!stop_.load())
                    std::fprintf(stderr, "qevctl: UDP receive: %s\n", std::strerror(errno));
                ok = stop_.load();
                break;
            }
            // The slots used are the last `got` of the free list; those refused stay free.
            unsigned count = 0, refused = 0;
            for (int i = 0; i < got; ++i) {
                const unsigned slot = free[room - 1 - unsigned(i)];
                if (Accept(from[i], !(messages[i].msg_hdr.msg_flags & MSG_TRUNC))) {
                    slots[count] = slot;
                    lengths[count] = messages[i].msg_len;
                    ++count;
                } else {
                    again[refused++] = slot;
                }
            }
            free.resize(room - unsigned(got));
            free.insert(free.end(), again, again + refused);
            if (count == 0)
                continue;
            int taken = writes_->SubmitWrites(slots, lengths, count);
            if (taken < 0 && (ServerGone(-taken) || taken == -EBADF)) {
                Gone("write", -taken);
                ok = false;
                taken = 0;
            }
            for (unsigned i = unsigned(std::max(taken, 0)); i < count; ++i) {
                ++counters_.errors;  // not taken: dropped
                free.push_back(slots[i]);
            }
        }
        // What is still in flight is counted before the totals are printed.
        writes_->WaitAll(kSecond, &done);
        Written(done, &free);
        return ok;
    }

    bool Written(const std::vector<AioSlots::Done>& done, std::vector<unsigned>* free) {
        bool ok = true;
        for (const auto& d : done) {
            free->push_back(d.slot);
            if (d.result >= 0) {
                ++counters_.written;
            } else if (ServerGone(int(-d.result))) {
                if (ok)
                    Gone("write", int(-d.result));
                ok = false;
            } else {
                ++counters_.errors;
            }
        }
        return ok;
    }

    // One datagram from the peer into `buffer`: its length, -1 on a failure (said) or a stop,
    // -2 when interrupted or refused.
    ssize_t Receive(uint8_t* buffer, size_t size) {
        sockaddr_in from{};
        socklen_t from_length = sizeof(from);
        ssize_t got = recvfrom(udp_, buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                               &from_length);
        if (got < 0) {
            if (errno == EINTR && !stop_.load())
                return -2;
            if (!stop_.load())
                std::fprintf(stderr, "qevctl: UDP receive: %s\n", std::strerror(errno));
            return -1;
        }
        return Accept(from, size_t(got) <= size) ? got : -2;
    }

    // Whether a datagram received goes to the device: only the named peer's, when one was
    // named (else the sender becomes the peer), and only whole ones.
    bool Accept(const sockaddr_in& from, bool whole) {
        ++counters_.received;
        if (options_.udp_peer) {
            // Only the named peer may put frames into this host's network stack.
            if (!SameEndpoint(from, *options_.udp_peer)) {
                ++counters_.refused;
                return false;
            }
        } else {
            peer_.Set(from);
        }
        if (!whole) {
            ++counters_.errors;  // larger than any frame: refused whole, as the device would
            return false;
        }
        return true;
    }

    bool Write(const uint8_t* frame, size_t length) {
        for (;;) {
            if (write(device_, frame, length) >= 0) {
                ++counters_.written;
                return true;
            }
            if (errno == EINTR && !stop_.load())
                continue;
            if (ServerGone(errno) || errno == EBADF) {
                Gone("write", errno);
                return false;
            }
            ++counters_.errors;
            return true;
        }
    }

    void Gone(const char* call, int error) {
        if (ServerGone(error)) {
            device_gone_ = true;
            std::fprintf(stderr, "qevctl: the control file went away (qevhost stopped)\n");
        } else {
            std::fprintf(stderr, "qevctl: %s: %s\n", call, std::strerror(error));
        }
    }

    static void PrintFrame(const char* direction, const uint8_t* frame, size_t length) {
        char line[128];
        int used = std::snprintf(line, sizeof(line), "%s %zu:", direction, length);
        for (size_t i = 0; i < length && i < 24; ++i)
            used += std::snprintf(line + used, sizeof(line) - size_t(used), " %02x", frame[i]);
        std::printf("%s\n", line);
    }

    int device_;
    int udp_;
    const RunOptions& options_;
    const bool bare_ip_;
    PeerAddress peer_;
    Counters counters_;
    std::vector<uint8_t> reply_;
    size_t read_room_ = kLargestFrame;
    // Set up in Run; their destruction, after the device is closed, waits for what is in flight.
    std::unique_ptr<AioSlots> reads_, writes_;
    pthread_t main_{};
    std::atomic<bool> stop_{false}, ended_{false}, failed_{false}, device_gone_{false};
    std::atomic<bool> out_done_{false}, in_done_{false};
};

}  // namespace

int RunTunnel(const CtlCommand& command) {
    const RunOptions& r = command.run;
    // Every thread inherits this mask: the signals are taken by sigwait in this thread only.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, kWakeSignal})
        sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    InstallWakeHandler();
    signal(SIGPIPE, SIG_IGN);

    int fd = OpenDevice(command.path);
    if (fd < 0)
        return 1;
    if (!ApplySettings(fd, r)) {
        close(fd);
        return 1;
    }

    int udp = -1;
    if (r.udp_listen || r.udp_peer) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (r.udp_listen)
            local = *r.udp_listen;
        std::string error;
        udp = OpenUdpSocket(local, &error);
        if (udp < 0) {
            std::fprintf(stderr, "qevctl: %s\n", error.c_str());
            close(fd);
            return 1;
        }
    }
    const bool bare_ip = r.point_to_point || r.subnet;
    std::fprintf(stderr, "qevctl: running on %s%s%s; stop with Ctrl-C, status with SIGUSR1\n",
                 command.path.c_str(), bare_ip ? " (routed: bare IP packets)" : "",
                 r.reflect ? ", answering echo requests" : "");

    Tunnel tunnel(fd, udp, r);
    int rc = tunnel.Run(signals);
    std::fprintf(stderr, "%s\n", tunnel.CountersLine().c_str());
    if (!tunnel.device_gone())
        tunnel.PrintStatus(false);
    std::fflush(stdout);
    close(fd);
    if (udp >= 0)
        close(udp);
    return rc;
}

}  // namespace qevhost
