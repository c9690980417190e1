#include "host/qevhost/tap_reader.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "host/common/thread_wake.h"
#include "host/qevhost/say.h"

namespace qevhost {

TapReader::TapReader(qev::Machine& machine, qev::AdapterId adapter, TapInterface& tap,
                     QueueGate& gate, int adapter_mtu, std::function<void()> gone)
    : machine_(machine),
      adapter_(adapter),
      tap_(tap),
      gate_(gate),
      adapter_mtu_(adapter_mtu),
      gone_(std::move(gone)) {}

TapReader::~TapReader() {
    Stop();
    if (epoll_ >= 0)
        close(epoll_);
}

void TapReader::Start() {
    // Read without waiting: the thread waits in epoll instead, so that another thread may take
    // frames between its reads. The interface wakes it once for each arming.
    fcntl(tap_.fd(), F_SETFL, fcntl(tap_.fd(), F_GETFL) | O_NONBLOCK);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event armed = {EPOLLIN | EPOLLONESHOT, {}};
    epoll_ctl(epoll_, EPOLL_CTL_ADD, tap_.fd(), &armed);
    thread_ = std::thread([this] {
        Loop();
        done_ = true;
    });
}

void TapReader::Stop() {
    if (!thread_.joinable())
        return;
    stopping_ = true;
    gate_.Stop();
    WakeUntil(thread_.native_handle(), done_);
    thread_.join();
}

void TapReader::TakeAnswers() {
    {
        std::unique_lock<std::mutex> lock(taking_, std::try_to_lock);
        if (lock.owns_lock())
            Take([this] { return gate_.HasRoom(); });
    }
    Arm(true);
}

// The thread waits in epoll, and a stop wakes it there (kWakeSignal).
void TapReader::Loop() {
    BlockWakeSignal(false);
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

void TapReader::Arm(bool on) {
    epoll_event armed = {on ? uint32_t(EPOLLIN | EPOLLONESHOT) : uint32_t(EPOLLONESHOT), {}};
    epoll_ctl(epoll_, EPOLL_CTL_MOD, tap_.fd(), &armed);
}

// Under taking_, so that frames reach the adapter in the interface's order: hands over the
// frames the interface holds, each once `room` allows. False when the interface failed or the
// gate stopped.
template <typename Room>
bool TapReader::Take(Room room) {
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
size_t TapReader::LargestFrame(const uint8_t* frame, size_t length) const {
    constexpr size_t kHeader = 14, kTag = 4;
    const bool tagged = length >= kHeader && frame[12] == 0x81 && frame[13] == 0x00;
    return size_t(adapter_mtu_) + kHeader + (tagged ? kTag : 0);
}

// Said at the first such frame and then at every doubling of the count, so that a stream of them
// is reported without flooding the log.
void TapReader::Oversized(size_t length) {
    const uint64_t count = oversized_.fetch_add(1) + 1;
    if ((count & (count - 1)) != 0)
        return;
    Say("a frame of %zu bytes from %s refused: the adapter takes frames of MTU %d (%d bytes, %d "
        "with a VLAN tag); %" PRIu64 " refused so far",
        length, tap_.name().c_str(), adapter_mtu_, adapter_mtu_ + 14, adapter_mtu_ + 18, count);
}

}  // namespace qevhost
