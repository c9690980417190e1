// Serving the FUSE device: one thread takes every request and serves the quick ones itself,
// lanes of their own take those that may be slow or wait, a watcher takes the stop signals, and
// a reaper ends the reads of processes that left them. A read waiting for a frame holds no
// thread, so it never holds up a write, an ioctl or another read; a file's requests are served
// in the order they came (see Serve).
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "host/common/thread_wake.h"
#include "host/qevhost/control_server.h"

namespace qevhost {

namespace {

// How often waiting reads are checked for a process that left them (see OpenFile::ReapDead).
constexpr auto kReapInterval = std::chrono::milliseconds(500);
// How long a look at a process's /proc may take before the process is taken for one held in
// its exec by the reads it left in flight (see OpenFile::EndReadsOfStuck).
constexpr auto kStuckLook = std::chrono::seconds(1);
// How long the receiving thread looks for the next request after one came, before it sleeps. A
// wake-up costs 25-50 us on a machine whose idle processors halt; while frames flow the next
// request (a write, or reads going in again) mostly comes sooner. An idle link sleeps.
constexpr auto kRequestSpin = std::chrono::microseconds(50);

// A short pause between two looks at the device, which take the connection's lock.
inline void Pause() {
    for (int i = 0; i < 64; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

// Asynchronous requests the kernel lets be in flight at once.
constexpr unsigned kBackgroundRequests = 64;

}  // namespace

// Writes and control codes can be slow (a frame indicated to Linux runs its network stack
// in this thread): they have a thread of their own, and keep their order in it, so that
// the reads behind them are not held up. Opens and releases may wait (for a release under
// way, for a device's close to follow its cleanup). Everything else is quick.
ControlFileServer::Impl::Lane ControlFileServer::Impl::LaneOf(const fuse_buf& buf) {
    if (buf.flags & FUSE_BUF_IS_FD)
        return Lane::Here;
    switch (static_cast<const fuse_in_header*>(buf.mem)->opcode) {
        case FUSE_WRITE:
        case FUSE_IOCTL:
            return Lane::Writes;
        case FUSE_OPEN:
        case FUSE_RELEASE:
            return Lane::MayWait;
        default:
            return Lane::Here;
    }
}

// A read that no process's own call made: the kernel fills its page cache, for a private
// mapping's first touch, a splice or sendfile from the file, or a read-ahead. The file is
// opened for direct I/O, so the kernel refuses a shared mapping itself, but it still maps
// a file privately and splices from it through the page cache, and FUSE asks the server
// nothing of either: only their reads come. A process's own read carries its lock owner,
// and these do not. libfuse does not hand the flag to OnRead, which this thread calls for
// the request: Serve marks the request instead (page_cache_read).
bool ControlFileServer::Impl::IsPageCacheRead(const fuse_buf& buf) {
    if (buf.flags & FUSE_BUF_IS_FD || buf.size < sizeof(fuse_in_header) + sizeof(fuse_read_in))
        return false;
    const auto* header = static_cast<const fuse_in_header*>(buf.mem);
    const auto* read = reinterpret_cast<const fuse_read_in*>(header + 1);
    return header->opcode == FUSE_READ && (read->read_flags & FUSE_READ_LOCKOWNER) == 0;
}

bool ControlFileServer::Impl::IsWrite(const fuse_buf& buf) {
    return static_cast<const fuse_in_header*>(buf.mem)->opcode == FUSE_WRITE;
}

// Ends the reads of processes that left them in flight (see OpenFile::ReapDead): a read is
// looked at once it waited through a whole interval. Its own thread: a look at
// /proc may wait as long as the process it looks at is held (see EndReadsOfStuck).
void ControlFileServer::Impl::Reap() {
    uint64_t before = 0;
    std::unique_lock<std::mutex> lock(reap_mutex);
    while (!reap_wake.wait_for(lock, kReapInterval, [this] { return reap_stop; })) {
        lock.unlock();
        before = OpenFile::ReapDead(*this, before);
        lock.lock();
    }
}

// After CloseAll, whose ends of the reads release whatever /proc the reaper waits on.
void ControlFileServer::Impl::StopReaper() {
    {
        std::lock_guard<std::mutex> lock(reap_mutex);
        reap_stop = true;
    }
    reap_wake.notify_all();
    if (reaper.joinable())
        reaper.join();
}

// Takes the stop signals, and ends the reads of a process whose look by the reaper is
// stuck. A stop wakes the receiving thread in its read of the FUSE device.
void ControlFileServer::Impl::Watch(pthread_t receiver) {
    sigset_t wanted;  // the stop signals, and kWakeSignal once the receiver has ended
    sigemptyset(&wanted);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, kWakeSignal})
        sigaddset(&wanted, signal);
    const timespec interval = {0, kReapInterval.count() * 1000 * 1000};
    while (!receiver_done.load()) {
        const int signal = sigtimedwait(&wanted, nullptr, &interval);
        if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP) {
            fuse_session_exit(session);
            WakeUntil(receiver, receiver_done);
            return;
        }
        if (signal < 0 && errno == EAGAIN)
            OpenFile::EndReadsOfStuck(*this, kStuckLook);
    }
}

// Nothing more in the FUSE device for now.
bool ControlFileServer::Impl::NoneWaiting(int fd) {
    pollfd device = {fd, POLLIN, 0};
    return poll(&device, 1, 0) == 0;
}

// One thread, the caller, takes every request from the FUSE device. It serves reads,
// polls, flushes and the folder's requests itself, and hands the others to their lanes.
// Each kind keeps the order it came in: a process with several requests in flight (AIO)
// has its writes indicated, its control codes applied and its reads queued in the order it
// issued them, and a flush finds every read issued before it. The thread waits in its read
// of the device, where only kWakeSignal reaches it; the stop signals go to the watcher.
void ControlFileServer::Impl::Serve() {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    writes.Start(session);
    may_wait.Start(session);
    reaper = std::thread([this] { Reap(); });
    std::thread watcher([this, receiver = pthread_self()] { Watch(receiver); });
    sigset_t receiving = all;
    sigdelset(&receiving, kWakeSignal);
    pthread_sigmask(SIG_SETMASK, &receiving, nullptr);

    const int fd = fuse_session_fd(session);
    // The device is read without waiting: while requests flow, the thread looks again for
    // a while before it sleeps in poll (see kRequestSpin).
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto last = std::chrono::steady_clock::now();
    fuse_buf buf{};
    while (!fuse_session_exited(session)) {
        int res = fuse_session_receive_buf(session, &buf);
        if (res == -EAGAIN) {
            if (std::chrono::steady_clock::now() - last < kRequestSpin) {
                Pause();
                continue;
            }
            pollfd device = {fd, POLLIN, 0};
            poll(&device, 1, -1);
            continue;
        }
        if (res == -EINTR)
            continue;
        last = std::chrono::steady_clock::now();
        if (res <= 0) {  // the folder was unmounted, or the device failed
            fuse_session_exit(session);
            break;
        }
        switch (LaneOf(buf)) {
            case Lane::Here:
                page_cache_read = IsPageCacheRead(buf);
                fuse_session_process_buf(session, &buf);
                page_cache_read = false;
                break;
            case Lane::Writes:
                // A write that finds the lane idle and nothing behind it is served here:
                // on a quiet link, waking the lane's thread costs a frame more than
                // serving it. Under load the lane takes the writes, in order.
                if (writes.Idle() && NoneWaiting(fd)) {
                    const bool write = IsWrite(buf);
                    if (write && quiet_write_before)
                        quiet_write_before();
                    fuse_session_process_buf(session, &buf);
                    if (write && quiet_write_done)
                        quiet_write_done();
                } else
                    writes.Push(buf.mem, size_t(res));
                break;
            case Lane::MayWait:
                may_wait.Push(buf.mem, size_t(res));
                break;
        }
    }
    std::free(buf.mem);
    writes.Stop();
    may_wait.Stop();
    receiver_done = true;
    pthread_kill(watcher.native_handle(), kWakeSignal);
    watcher.join();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void ControlFileServer::Impl::OnInit(void* userdata, fuse_conn_info* conn) {
    // Reads waiting in the adapter are background requests in the kernel when they come
    // through AIO; the default limit of 12 would leave a writer a few slots beside them.
    conn->max_background = kBackgroundRequests;
    conn->congestion_threshold = kBackgroundRequests * 3 / 4;
    // Where the kernel splits a call (see CallPieces): at the mount's largest request in
    // bytes (max_write; reads have no such limit without a max_read option) and in pages
    // of the caller's buffer (libfuse asks for those of max_write; the system may allow
    // fewer).
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t pages = (conn->max_write - 1) / page + 1;
    if (FILE* limit = std::fopen("/proc/sys/fs/fuse/max_pages_limit", "re")) {
        size_t most = 0;
        if (std::fscanf(limit, "%zu", &most) == 1 && most > 0)
            pages = std::min(pages, most);
        std::fclose(limit);
    }
    auto* context = static_cast<FileContext*>(userdata);
    context->read_split = {conn->max_read ? conn->max_read : SIZE_MAX, pages, page};
    context->write_split = {conn->max_write, pages, page};
}

}  // namespace qevhost
