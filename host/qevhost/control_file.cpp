// The FUSE glue: the folder's entries and attributes, opens and releases, and the hand-over of
// each file request to its OpenFile. A read waiting for a frame holds no thread, so it never
// holds up a write, an ioctl or another read; a file's requests are served in the order they
// came (see Serve).
#include "host/qevhost/control_file.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "host/common/thread_wake.h"
#include "host/include/qev_control.h"
#include "host/qevhost/control_mount.h"
#include "host/qevhost/open_file.h"

namespace qevhost {
namespace {

constexpr char kLinkPrefix[] = "\\DosDevices\\Global\\";
constexpr double kAttributeSeconds = 1.0;
// Threads that serve opens and releases, so that an open can wait for a release being served.
constexpr unsigned kWaitingServers = 2;

// Set while a lane's thread serves a request with more queued behind it (see RequestsBehind).
thread_local bool requests_behind = false;

// Requests handed over by the receiving thread to threads of their own; with one thread they
// are served in the order they came. Their buffers are reused.
class RequestLane {
  public:
    explicit RequestLane(unsigned threads) : count_(threads) {}

    // Call with every signal blocked: the threads inherit the mask.
    void Start(fuse_session* session) {
        session_ = session;
        for (unsigned i = 0; i < count_; ++i)
            threads_.emplace_back([this] { Loop(); });
    }

    void Push(const void* bytes, size_t size) {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::vector<char> request;
            if (!spare_.empty()) {
                request = std::move(spare_.back());
                spare_.pop_back();
            }
            const char* from = static_cast<const char*>(bytes);
            request.assign(from, from + size);
            queue_.push_back(std::move(request));
            wake = idle_ > 0;
        }
        if (wake)
            ready_.notify_one();
    }

    // Nothing queued and nothing being served. Only the thread that pushes can make it busy,
    // so for that thread the answer holds until it pushes.
    bool Idle() {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.empty() && serving_ == 0;
    }

    // Serves what is queued, then ends the threads.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& thread : threads_)
            thread.join();
        threads_.clear();
    }

  private:
    static constexpr size_t kSpareBuffers = 64;

    void Loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (queue_.empty() && !stopping_) {
                ++idle_;
                ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                --idle_;
            }
            if (queue_.empty())
                return;  // stopping, with nothing left
            std::vector<char> request = std::move(queue_.front());
            queue_.pop_front();
            ++serving_;
            requests_behind = !queue_.empty();
            lock.unlock();
            fuse_buf buf{};
            buf.mem = request.data();
            buf.size = request.size();
            fuse_session_process_buf(session_, &buf);
            requests_behind = false;
            lock.lock();
            --serving_;
            if (spare_.size() < kSpareBuffers)
                spare_.push_back(std::move(request));
        }
    }

    const unsigned count_;
    fuse_session* session_ = nullptr;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::vector<char>> queue_;
    std::vector<std::vector<char>> spare_;
    unsigned idle_ = 0;
    unsigned serving_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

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
// The file's size: a stream without end, as far as the kernel asks. It serves an asynchronous
// read (AIO) only inside the size, at whatever offset it is given, and a write with O_APPEND
// at the size, which must leave room below the largest file (each such write moves the size
// the kernel holds until it asks again). FIONREAD is answered by the kernel from the size
// alone, before qevhost sees it: its low 32 bits make that answer negative, no count of bytes,
// however much was appended meanwhile.
constexpr off_t kStreamSize = 0x3FFFFFFF80000000;

struct Entry {
    std::string name;  // "{GUID}.qev"
    std::string link;  // "\DosDevices\Global\{GUID}.qev"
};

}  // namespace

// Every request's userdata is the server, as the context that its open files share.
struct ControlFileServer::Impl : FileContext {
    Impl(qev::Machine& m, FrameCapture* c, const uint8_t mac[6], QueueGate* g)
        : FileContext{m, c, {}, g} {
        std::memcpy(adapter_mac, mac, 6);
    }

    std::vector<Entry> entries;
    std::string dir;
    std::string mount_path;  // dir as the mount table shows it
    bool made_dir = false;
    fuse_session* session = nullptr;
    bool mounted = false;
    int mount_lock = -1;  // the folder's lock, held while the mount lives (see LockMountPoint)
    timespec start_time{};

    std::mutex files_mutex;  // the files and the counters below
    std::map<uint64_t, std::shared_ptr<OpenFile>> files;
    uint64_t next_file = 1;
    bool closing = false;
    uint64_t releases = 0;   // device closes served so far
    unsigned releasing = 0;  // releases being served now
    std::condition_variable released;

    // Serving (see Serve).
    RequestLane writes{1};                   // writes and control codes, in order
    RequestLane may_wait{kWaitingServers};   // opens and releases
    std::atomic<bool> receiver_done{false};  // the watcher's stop
    std::function<void()> quiet_write_before, quiet_write_done;
    bool page_cache_read = false;  // the receiving thread serves such a read (IsPageCacheRead)
    std::thread reaper;            // see Reap
    std::mutex reap_mutex;
    std::condition_variable reap_wake;
    bool reap_stop = false;

    static Impl* Of(fuse_req_t req) {
        return static_cast<Impl*>(static_cast<FileContext*>(fuse_req_userdata(req)));
    }

    std::shared_ptr<OpenFile> FindFile(uint64_t key) {
        std::lock_guard<std::mutex> lock(files_mutex);
        auto it = files.find(key);
        return it == files.end() ? nullptr : it->second;
    }

    std::shared_ptr<OpenFile> TakeFile(uint64_t key) {
        std::lock_guard<std::mutex> lock(files_mutex);
        auto it = files.find(key);
        if (it == files.end())
            return nullptr;
        auto file = it->second;
        files.erase(it);
        return file;
    }

    void Closed(const std::shared_ptr<OpenFile>& file, int error = EINTR) {
        file->Close(error);
        if (gate)
            gate->Reset();
        {
            std::lock_guard<std::mutex> lock(files_mutex);
            ++releases;
        }
        released.notify_all();
    }

    // Opens the device. A close(2) returns before its release is served, and another thread
    // may serve the next open first: an open refused as busy waits for a release that is being
    // served (or begins within moments), so that a process that closes and reopens finds the
    // device free. A device held by another process is refused at once.
    NTSTATUS OpenDevice(const std::string& link, qev::Identity who, ACCESS_MASK access,
                        qev::FileHandle* handle) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(files_mutex);
            seen = releases;
        }
        NTSTATUS status = machine.Open(link, who, handle, access);
        if (status != STATUS_UNSUCCESSFUL)
            return status;
        std::unique_lock<std::mutex> lock(files_mutex);
        auto served = [&] { return releases != seen; };
        released.wait_for(lock, std::chrono::milliseconds(5),
                          [&] { return served() || releasing != 0; });
        if (!served() && releasing != 0)
            released.wait_for(lock, std::chrono::milliseconds(500), served);
        if (!served())
            return status;
        lock.unlock();
        return machine.Open(link, who, handle, access);
    }

    bool FileMode(size_t entry, mode_t* mode) {
        for (const auto& device : machine.Devices()) {
            if (device.link == entries[entry].link) {
                *mode = S_IFREG | (device.open_to_users ? 0666 : 0600);
                return true;
            }
        }
        return false;
    }

    bool Attributes(fuse_ino_t ino, struct stat* st) {
        std::memset(st, 0, sizeof(*st));
        st->st_ino = ino;
        st->st_uid = 0;
        st->st_gid = 0;
        st->st_atim = st->st_mtim = st->st_ctim = start_time;
        if (ino == FUSE_ROOT_ID) {
            st->st_mode = S_IFDIR | 0755;
            st->st_nlink = 2;
            return true;
        }
        if (ino < 2 || ino - 2 >= entries.size())
            return false;
        mode_t mode;
        if (!FileMode(ino - 2, &mode))
            return false;
        st->st_mode = mode;
        st->st_nlink = 1;
        st->st_size = kStreamSize;
        return true;
    }

    enum class Lane { Here, Writes, MayWait };

    // Writes and control codes can be slow (a frame indicated to Linux runs its network stack
    // in this thread): they have a thread of their own, and keep their order in it, so that
    // the reads behind them are not held up. Opens and releases may wait (for a release under
    // way, for a device's close to follow its cleanup). Everything else is quick.
    static Lane LaneOf(const fuse_buf& buf) {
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
    static bool IsPageCacheRead(const fuse_buf& buf) {
        if (buf.flags & FUSE_BUF_IS_FD || buf.size < sizeof(fuse_in_header) + sizeof(fuse_read_in))
            return false;
        const auto* header = static_cast<const fuse_in_header*>(buf.mem);
        const auto* read = reinterpret_cast<const fuse_read_in*>(header + 1);
        return header->opcode == FUSE_READ && (read->read_flags & FUSE_READ_LOCKOWNER) == 0;
    }

    static bool IsWrite(const fuse_buf& buf) {
        return static_cast<const fuse_in_header*>(buf.mem)->opcode == FUSE_WRITE;
    }

    // Ends the reads of processes that left them in flight (see OpenFile::ReapDead): a read is
    // looked at once it waited through a whole interval. Its own thread: a look at
    // /proc may wait as long as the process it looks at is held (see EndReadsOfStuck).
    void Reap() {
        uint64_t before = 0;
        std::unique_lock<std::mutex> lock(reap_mutex);
        while (!reap_wake.wait_for(lock, kReapInterval, [this] { return reap_stop; })) {
            lock.unlock();
            before = OpenFile::ReapDead(*this, before);
            lock.lock();
        }
    }

    // After CloseAll, whose ends of the reads release whatever /proc the reaper waits on.
    void StopReaper() {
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
    void Watch(pthread_t receiver) {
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
    static bool NoneWaiting(int fd) {
        pollfd device = {fd, POLLIN, 0};
        return poll(&device, 1, 0) == 0;
    }

    // One thread, the caller, takes every request from the FUSE device. It serves reads,
    // polls, flushes and the folder's requests itself, and hands the others to their lanes.
    // Each kind keeps the order it came in: a process with several requests in flight (AIO)
    // has its writes indicated, its control codes applied and its reads queued in the order it
    // issued them, and a flush finds every read issued before it. The thread waits in its read
    // of the device, where only kWakeSignal reaches it; the stop signals go to the watcher.
    void Serve() {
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

    static void OnInit(void* userdata, fuse_conn_info* conn) {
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

    // ----- The folder

    static void OnLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
        Impl* self = Of(req);
        if (parent != FUSE_ROOT_ID) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        for (size_t i = 0; i < self->entries.size(); ++i) {
            if (self->entries[i].name == name) {
                fuse_entry_param entry{};
                entry.ino = 2 + i;
                entry.attr_timeout = kAttributeSeconds;
                entry.entry_timeout = kAttributeSeconds;
                if (self->Attributes(entry.ino, &entry.attr)) {
                    fuse_reply_entry(req, &entry);
                    return;
                }
            }
        }
        fuse_reply_err(req, ENOENT);
    }

    static void OnGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
        struct stat st;
        if (!Of(req)->Attributes(ino, &st)) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        fuse_reply_attr(req, &st, kAttributeSeconds);
    }

    static void OnSetattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int to_set,
                          fuse_file_info*) {
        // The mode follows the device's access policy; only a truncation (an open with
        // O_TRUNC) is accepted, and it changes nothing.
        struct stat st;
        if (!Of(req)->Attributes(ino, &st)) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        const int allowed = FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME |
                            FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_CTIME;
        if (to_set & ~allowed) {
            fuse_reply_err(req, EPERM);
            return;
        }
        fuse_reply_attr(req, &st, kAttributeSeconds);
    }

    static void OnReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                          fuse_file_info*) {
        Impl* self = Of(req);
        if (ino != FUSE_ROOT_ID) {
            fuse_reply_err(req, ENOTDIR);
            return;
        }
        std::vector<std::pair<std::string, fuse_ino_t>> names = {{".", FUSE_ROOT_ID},
                                                                 {"..", FUSE_ROOT_ID}};
        for (size_t i = 0; i < self->entries.size(); ++i)
            names.push_back({self->entries[i].name, 2 + i});
        std::vector<char> buffer(size);
        size_t used = 0;
        for (size_t i = size_t(offset); i < names.size(); ++i) {
            struct stat st {};
            st.st_ino = names[i].second;
            st.st_mode = i < 2 ? S_IFDIR : S_IFREG;
            size_t need = fuse_add_direntry(req, buffer.data() + used, size - used,
                                            names[i].first.c_str(), &st, off_t(i + 1));
            if (need > size - used)
                break;
            used += need;
        }
        fuse_reply_buf(req, buffer.data(), used);
    }

    // ----- Opens and releases

    static void OnOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        Impl* self = Of(req);
        if (ino == FUSE_ROOT_ID) {
            fuse_reply_err(req, EISDIR);
            return;
        }
        if (ino < 2 || ino - 2 >= self->entries.size()) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(self->files_mutex);
            if (self->closing) {
                fuse_reply_err(req, ENODEV);
                return;
            }
        }
        const fuse_ctx* ctx = fuse_req_ctx(req);
        qev::Identity who = ctx->uid == 0 ? qev::Identity::Administrator : qev::Identity::User;
        ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE;
        if ((fi->flags & O_ACCMODE) == O_RDONLY)
            access = GENERIC_READ;
        if ((fi->flags & O_ACCMODE) == O_WRONLY)
            access = GENERIC_WRITE;
        qev::FileHandle handle = 0;
        NTSTATUS status = self->OpenDevice(self->entries[ino - 2].link, who, access, &handle);
        if (status != STATUS_SUCCESS) {
            fuse_reply_err(req, qev_open_status_to_errno(status));
            return;
        }
        auto file = std::make_shared<OpenFile>(*self, handle, (fi->flags & O_ACCMODE) != O_WRONLY);
        uint64_t key;
        {
            std::lock_guard<std::mutex> lock(self->files_mutex);
            key = self->next_file++;
            self->files[key] = file;
        }
        if (self->gate)
            self->gate->Reset();
        // One call, one frame: no page cache, no read-ahead, no merging (direct I/O), and no
        // file position (a stream), so that threads sharing a descriptor never wait on each
        // other's calls in the kernel. libfuse's open reply has no field for the stream flag.
        fuse_open_out out{};
        out.fh = key;
        out.open_flags = FOPEN_DIRECT_IO | FOPEN_NONSEEKABLE | FOPEN_STREAM;
        if (fuse_reply_buf(req, reinterpret_cast<const char*>(&out), sizeof(out)) != 0) {
            // The opener went away before it got the file: no release will come for it.
            if (auto taken = self->TakeFile(key))
                self->Closed(taken);
        }
    }

    static void OnRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
        Impl* self = Of(req);
        {
            std::lock_guard<std::mutex> lock(self->files_mutex);
            ++self->releasing;
        }
        self->released.notify_all();
        if (auto file = self->TakeFile(fi->fh))
            self->Closed(file);
        {
            std::lock_guard<std::mutex> lock(self->files_mutex);
            --self->releasing;
        }
        self->released.notify_all();
        fuse_reply_err(req, 0);
    }

    static void OnFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
        // A close(2) of one descriptor; the device closes with the last one (release). The
        // reads that the closing process still has waiting end now: they hold the file open
        // in the kernel, and with nothing to end them no release would ever come.
        if (auto file = Of(req)->FindFile(fi->fh))
            file->EndReadsOf(fi->lock_owner);
        fuse_reply_err(req, 0);
    }

    // ----- A file's requests

    static void OnRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
        // Its frame would be lost to every caller: a mapping's touch fails (SIGBUS), a splice
        // or a sendfile fails with EINVAL, as for a file that cannot be spliced.
        if (Of(req)->page_cache_read) {
            fuse_reply_err(req, EINVAL);
            return;
        }
        if (auto file = Of(req)->FindFile(fi->fh))
            file->Read(req, size, fi->lock_owner, (fi->flags & O_NONBLOCK) != 0, offset);
        else
            fuse_reply_err(req, ENODEV);
    }

    static void OnWrite(fuse_req_t req, fuse_ino_t, const char* buffer, size_t size, off_t offset,
                        fuse_file_info* fi) {
        if (auto file = Of(req)->FindFile(fi->fh))
            file->Write(req, buffer, size, offset);
        else
            fuse_reply_err(req, ENODEV);
    }

    static void OnIoctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void*, fuse_file_info* fi,
                        unsigned flags, const void* in_buf, size_t in_bufsz, size_t out_bufsz) {
        if (flags & FUSE_IOCTL_COMPAT) {
            fuse_reply_err(req, ENOSYS);
            return;
        }
        if (cmd != QEV_IOCTL_CONTROL) {
            fuse_reply_err(req, ENOTTY);
            return;
        }
        if (auto file = Of(req)->FindFile(fi->fh))
            file->Ioctl(req, in_buf, in_bufsz, out_bufsz);
        else
            fuse_reply_err(req, ENODEV);
    }

    static void OnPoll(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, fuse_pollhandle* ph) {
        if (auto file = Of(req)->FindFile(fi->fh)) {
            file->Poll(req, ph, fi->poll_events);
            return;
        }
        if (ph)
            fuse_pollhandle_destroy(ph);
        fuse_reply_poll(req, POLLERR | POLLHUP);
    }
};

bool RequestsBehind() {
    return requests_behind;
}

ControlFileServer::ControlFileServer(qev::Machine& machine, FrameCapture* capture,
                                     const uint8_t adapter_mac[6], QueueGate* gate)
    : impl_(std::make_unique<Impl>(machine, capture, adapter_mac, gate)) {
    clock_gettime(CLOCK_REALTIME, &impl_->start_time);
    for (const auto& device : machine.Devices()) {
        if (device.link.rfind(kLinkPrefix, 0) == 0) {
            impl_->entries.push_back({device.link.substr(sizeof(kLinkPrefix) - 1), device.link});
        }
    }
}

ControlFileServer::~ControlFileServer() {
    CloseAll();
    Unmount();
}

bool ControlFileServer::Mount(const std::string& dir, std::string* error) {
    const std::string prefix = "cannot mount the control folder " + dir + ": ";
    if (impl_->entries.empty()) {
        *error = prefix + "the adapter has no control device";
        return false;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        *error = prefix + "/dev/fuse: " + std::strerror(errno) +
                 (errno == ENOENT ? " (load the fuse module)" : " (run as root)");
        return false;
    }
    if (!PrepareMountPoint(dir, &impl_->made_dir, error))
        return false;
    impl_->dir = dir;
    impl_->mount_lock = LockMountPoint(dir, error);
    if (impl_->mount_lock < 0) {
        impl_->made_dir = false;  // the other qevhost mounts on it now
        Unmount();
        return false;
    }
    // Resolved now: once our server stops, nothing may look at the mounted folder again.
    impl_->mount_path = MountTablePath(dir);

    static fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        o.init = &Impl::OnInit;
        o.lookup = &Impl::OnLookup;
        o.getattr = &Impl::OnGetattr;
        o.setattr = &Impl::OnSetattr;
        o.readdir = &Impl::OnReaddir;
        o.open = &Impl::OnOpen;
        o.release = &Impl::OnRelease;
        o.flush = &Impl::OnFlush;
        o.read = &Impl::OnRead;
        o.write = &Impl::OnWrite;
        o.ioctl = &Impl::OnIoctl;
        o.poll = &Impl::OnPoll;
        return o;
    }();
    // Other users reach the files (allow_other); the kernel checks the file modes
    // (default_permissions), which follow the device's access policy. The source names this
    // process, so that another qevhost can say whose the folder is. Where it can be had, the
    // mount goes with the process however it ends (auto_unmount).
    std::string options = "allow_other,default_permissions,subtype=qev,fsname=" + OwnMountSource();
    if (AutoUnmountAvailable())
        options += ",auto_unmount";
    char arg0[] = "qevhost";
    char arg1[] = "-o";
    char* argv[] = {arg0, arg1, options.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    impl_->session =
        fuse_session_new(&args, &ops, sizeof(ops), static_cast<FileContext*>(impl_.get()));
    fuse_opt_free_args(&args);
    if (impl_->session == nullptr) {
        *error = prefix + "cannot start a FUSE session";
        Unmount();
        return false;
    }
    if (fuse_session_mount(impl_->session, dir.c_str()) != 0) {
        *error = prefix + "the FUSE mount failed";
        Unmount();
        return false;
    }
    impl_->mounted = true;
    return true;
}

void ControlFileServer::OnQuietWrite(std::function<void()> before, std::function<void()> done) {
    impl_->quiet_write_before = std::move(before);
    impl_->quiet_write_done = std::move(done);
}

void ControlFileServer::Run() {
    if (impl_->session)
        impl_->Serve();
}

void ControlFileServer::CloseAll() {
    std::vector<std::shared_ptr<OpenFile>> files;
    {
        std::lock_guard<std::mutex> lock(impl_->files_mutex);
        impl_->closing = true;
        for (auto& [key, file] : impl_->files)
            files.push_back(file);
        impl_->files.clear();
    }
    // The processes' calls end with ENODEV: the device is going away.
    for (auto& file : files)
        impl_->Closed(file, ENODEV);
    impl_->StopReaper();
}

std::optional<QueueDepth> ControlFileServer::Depth() {
    std::shared_ptr<OpenFile> file;
    {
        std::lock_guard<std::mutex> lock(impl_->files_mutex);
        if (impl_->files.empty())
            return std::nullopt;
        file = impl_->files.begin()->second;  // one open at a time
    }
    return file->Depth();
}

void ControlFileServer::Unmount() {
    if (impl_->session) {
        if (impl_->mounted) {
            // Only our own mount: whatever else was mounted over it since is not ours to remove.
            if (IsOwnMount(impl_->mount_path))
                fuse_session_unmount(impl_->session);
            impl_->mounted = false;
        }
        fuse_session_destroy(impl_->session);
        impl_->session = nullptr;
    }
    if (impl_->made_dir) {
        rmdir(impl_->dir.c_str());
        impl_->made_dir = false;
    }
    if (impl_->mount_lock >= 0) {
        close(impl_->mount_lock);
        impl_->mount_lock = -1;
    }
}

std::vector<std::string> ControlFileServer::Paths() const {
    std::vector<std::string> paths;
    for (const auto& entry : impl_->entries)
        paths.push_back(impl_->dir + "/" + entry.name);
    return paths;
}

}  // namespace qevhost
