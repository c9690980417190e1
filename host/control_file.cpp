// Presents the adapter's control devices as files in a FUSE folder and turns open, read, write,
// ioctl and poll on them into requests to qev::Machine. Mount must succeed before Run has a
// session to serve; CloseAll ends the open files, and Unmount, which the destructor also calls,
// takes the folder down. An open file is known to the kernel by a number that leads to a shared
// OpenFile, and a read lives as a PendingRead until one path answers it. Machine completions,
// interrupts and closes meet in these two types, so each carries its own mutex.
#define FUSE_USE_VERSION 35
#include "host/control_file.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "host/frame_capture.h"
#include "host/include/qev_control.h"

namespace qevhost {
namespace {

constexpr char kLinkPrefix[] = "\\DosDevices\\Global\\";
// Reads issued on behalf of poll take any frame the adapter can deliver.
constexpr ULONG kPrefetchBytes = 65535;
// The kernel may reuse a name or its attributes for this long without asking again, so a changed
// device access policy can take up to a second to show in the file mode.
constexpr double kAttributeSeconds = 1.0;

struct OpenFile;

// One read(2) from the time FUSE hands it over until it is answered.
struct PendingRead {
    // Key in Impl::reads. FUSE gets this number as interrupt data, not a pointer, so an interrupt
    // that arrives after the answer finds no entry and touches no freed read.
    uint64_t serial = 0;
    fuse_req_t req = nullptr;
    size_t size = 0;
    std::shared_ptr<OpenFile> file;
    // Guards id, interrupted and done. The fields above it are filled in by OnRead before the read
    // is queued or issued. When both are needed, the file's mutex is taken first and this one
    // second, as in OnRead.
    std::mutex mutex;
    qev::RequestId id = 0;  // the machine's read, once issued
    // Remembers an interrupt that came before id was known; OnRead and IssueRead look at it and
    // act on it later.
    bool interrupted = false;
    bool done = false;  // answered
};

struct OpenFile {
    size_t entry = 0;
    qev::FileHandle handle = 0;
    bool readable = true;             // opened for reading: poll reads ahead for it
    // Atomic because OnIoctl sets it and RecordRead tests it, both without holding the mutex
    // below.
    std::atomic<bool> routed{false};  // frames come and go as bare IP packets

    // Guards the fields below. It is released before calls into the machine or replies to FUSE,
    // since a completion may need it in PrefetchDone.
    std::mutex mutex;
    bool closed = false;
    // poll(2) is served by reading one frame ahead: a frame is "readable" only once the
    // adapter has handed it over, which is the one thing the machine tells us about.
    enum class Prefetch { None, InFlight, Ready } prefetch = Prefetch::None;
    // Has a meaning only while prefetch is Ready; OnRead moves it out and sets the state back to
    // None in the same locked step.
    qev::Completion prefetched;
    // Reads that came while the read-ahead was in flight, served in order from it.
    std::deque<std::shared_ptr<PendingRead>> waiting;
    // Owned here: whoever takes it out must destroy it, after a notification if a poller is to be
    // woken. Only the newest handle is kept, and OnPoll destroys the one it replaces.
    fuse_pollhandle* poll_handle = nullptr;
};

struct Entry {
    std::string name;  // "{GUID}.qev"
    std::string link;  // "\DosDevices\Global\{GUID}.qev"
};

}  // namespace

struct ControlFileServer::Impl {
    Impl(qev::Machine& m, FrameCapture* c, const uint8_t mac[6]) : machine(m), capture(c) {
        std::memcpy(adapter_mac, mac, 6);
    }

    qev::Machine& machine;
    FrameCapture* capture;
    uint8_t adapter_mac[6];
    // Filled by the constructor and not changed afterwards, so it is read without a lock. The
    // position of an entry fixes its inode number: entry 0 is inode 2, entry 1 is inode 3, because
    // inode 1 is the FUSE root.
    std::vector<Entry> entries;
    std::string dir;
    bool made_dir = false;
    fuse_session* session = nullptr;
    bool mounted = false;
    bool signals_set = false;
    timespec start_time{};

    std::mutex mutex;  // the maps and counters below
    std::map<uint64_t, std::shared_ptr<OpenFile>> files;
    // Weak, so that the map does not keep a read alive; the owners are the machine's completion
    // callback, the waiting queue or the call in progress.
    std::map<uint64_t, std::weak_ptr<PendingRead>> reads;
    uint64_t next_file = 1;
    uint64_t next_read = 1;
    bool closing = false;

    static Impl* Of(fuse_req_t req) { return static_cast<Impl*>(fuse_req_userdata(req)); }

    // Returns a shared pointer so that the file outlives a release or CloseAll that removes it
    // from the map meanwhile. Null means the key is no longer there, which the callers report as
    // ENODEV or, for poll, as an error with hang-up.
    std::shared_ptr<OpenFile> FindFile(uint64_t key) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = files.find(key);
        return it == files.end() ? nullptr : it->second;
    }

    // Asks the machine for its device list at each call, so the mode follows the current access
    // policy. Returns false, with mode untouched, when the device is no longer listed.
    bool FileMode(size_t entry, mode_t* mode) {
        for (const auto& device : machine.Devices()) {
            if (device.link == entries[entry].link) {
                *mode = S_IFREG | (device.open_to_users ? 0666 : 0600);
                return true;
            }
        }
        return false;
    }

    // Fills st for the root or for one control file. A false result means there is no such inode
    // or its device is gone, and the callers answer ENOENT.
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
        // The test against 2 comes first because the inode number is unsigned: without it, 0 - 2
        // would wrap to a huge index. With one entry, inode 2 passes and inode 3 gives index 1,
        // which is refused.
        if (ino < 2 || ino - 2 >= entries.size())
            return false;
        mode_t mode;
        if (!FileMode(ino - 2, &mode))
            return false;
        st->st_mode = mode;
        st->st_nlink = 1;
        return true;
    }

    // In routed mode the data is a bare IP packet, so an Ethernet header of 14 bytes is built from
    // the adapter's MAC and the packet's first byte, and the capture holds whole frames in both
    // modes. The empty check also protects that access to data[0].
    void RecordRead(OpenFile& file, const qev::Bytes& data) {
        if (!capture || data.empty())
            return;
        if (file.routed.load()) {
            uint8_t header[14];
            BuildRoutedOutboundHeader(adapter_mac, data[0], header);
            capture->Record(header, data.data(), data.size());
        } else {
            capture->Record(data.data(), data.size());
        }
    }

    // Decides who answers a read: the first caller gets true and must reply, later ones get false
    // and must leave req alone, because a reply frees it. The two mutexes are taken one after the
    // other, not nested, so this adds no lock order.
    bool MarkDone(PendingRead& read) {
        {
            std::lock_guard<std::mutex> lock(read.mutex);
            if (read.done)
                return false;
            read.done = true;
        }
        std::lock_guard<std::mutex> lock(mutex);
        reads.erase(read.serial);
        return true;
    }

    void ReplyError(const std::shared_ptr<PendingRead>& read, int error) {
        if (MarkDone(*read))
            fuse_reply_err(read->req, error);
    }

    // Answers a read from the completion of a machine read.
    void Reply(const std::shared_ptr<PendingRead>& read, const qev::Completion& completion) {
        if (!MarkDone(*read))
            return;
        // A request that did not complete has no status worth translating, so it becomes EIO.
        int error = completion.completed ? qev_status_to_errno(completion.status) : EIO;
        if (error != 0) {
            fuse_reply_err(read->req, error);
            return;
        }
        if (completion.data.size() > read->size) {
            // Only a frame read ahead for poll can meet a smaller buffer here; it is dropped as
            // the adapter drops a frame that does not fit a read.
            fuse_reply_err(read->req, EMSGSIZE);
            return;
        }
        RecordRead(*read->file, completion.data);
        fuse_reply_buf(read->req, reinterpret_cast<const char*>(completion.data.data()),
                       completion.data.size());
    }

    // The completion may run before ReadAsync returns. The read is then already done, and the id
    // is not stored, as there is nothing left to cancel.
    void IssueRead(const std::shared_ptr<PendingRead>& read) {
        qev::RequestId id = machine.ReadAsync(
            read->file->handle, ULONG(read->size),
            [this, read](const qev::Completion& completion) { Reply(read, completion); });
        bool cancel = false;
        {
            std::lock_guard<std::mutex> lock(read->mutex);
            if (!read->done) {
                read->id = id;
                // An interrupt that came before the id was stored could only leave its mark; it is
                // picked up here, under the same mutex, so it is seen either here or by
                // Interrupted through the id.
                cancel = read->interrupted;
            }
        }
        // Called without read->mutex, because the cancelled read completes through Reply, and
        // MarkDone takes that mutex.
        if (cancel)
            machine.Cancel(id);
    }

    // The caller must have set prefetch to InFlight under the file's mutex first; that is what
    // keeps a second read-ahead from being issued. The callback holds the file, so it stays alive
    // until the completion.
    void StartPrefetch(const std::shared_ptr<OpenFile>& file) {
        machine.ReadAsync(
            file->handle, kPrefetchBytes,
            [this, file](const qev::Completion& completion) { PrefetchDone(file, completion); });
    }

    // Gives the completion to the oldest waiting read if there is one, otherwise keeps it as Ready
    // and wakes the poller. With two reads waiting, the first gets this frame and a new read-ahead
    // is started for the second. State is changed under the lock; the reply, the next request and
    // the notification follow after it.
    void PrefetchDone(const std::shared_ptr<OpenFile>& file, const qev::Completion& completion) {
        std::shared_ptr<PendingRead> read;
        fuse_pollhandle* handle = nullptr;
        bool again = false;
        {
            std::lock_guard<std::mutex> lock(file->mutex);
            if (!file->waiting.empty()) {
                read = file->waiting.front();
                file->waiting.pop_front();
                // A poller still waits too (another thread or process on the same open file):
                // only a read ahead in the adapter can wake it for the next frame.
                again = (!file->waiting.empty() || file->poll_handle != nullptr) && !file->closed;
                file->prefetch = again ? OpenFile::Prefetch::InFlight : OpenFile::Prefetch::None;
            } else {
                file->prefetched = completion;
                file->prefetch = OpenFile::Prefetch::Ready;
                // The handle is taken out under the lock, so no other path can notify or destroy
                // it a second time.
                handle = file->poll_handle;
                file->poll_handle = nullptr;
            }
        }
        if (read)
            Reply(read, completion);
        if (again)
            StartPrefetch(file);
        if (handle) {
            fuse_lowlevel_notify_poll(handle);
            fuse_pollhandle_destroy(handle);
        }
    }

    // Reached from OnRelease, CloseAll and a failed open reply; the closed flag lets only the
    // first call go on. It is set before the machine's close so that PrefetchDone, run by that
    // close, does not start another read-ahead.
    void CloseFile(const std::shared_ptr<OpenFile>& file) {
        fuse_pollhandle* handle = nullptr;
        {
            std::lock_guard<std::mutex> lock(file->mutex);
            if (file->closed)
                return;
            file->closed = true;
            handle = file->poll_handle;
            file->poll_handle = nullptr;
        }
        // The close completes every read still waiting in the adapter, the read-ahead too.
        machine.Close(file->handle);
        std::deque<std::shared_ptr<PendingRead>> left;
        {
            std::lock_guard<std::mutex> lock(file->mutex);
            left.swap(file->waiting);
        }
        // A finished read-ahead answers at most one waiting read, and a closed file starts no
        // further one, so the others would wait for ever if they were not answered here.
        for (auto& read : left)
            ReplyError(read, EINTR);
        if (handle) {
            fuse_lowlevel_notify_poll(handle);
            fuse_pollhandle_destroy(handle);
        }
    }

    // ----- FUSE operations

    static void Interrupted(fuse_req_t req, void* data) {
        // Runs on the FUSE thread; see OnRead for the case where it runs during registration.
        Impl* self = Of(req);
        uint64_t serial = uint64_t(reinterpret_cast<uintptr_t>(data));
        std::shared_ptr<PendingRead> read;
        {
            // The lock covers only the lookup. The weak pointer becomes a shared one here, which
            // keeps the read alive for the rest of the function even if it is answered meanwhile.
            std::lock_guard<std::mutex> lock(self->mutex);
            auto it = self->reads.find(serial);
            if (it != self->reads.end())
                read = it->second.lock();
        }
        if (!read)
            return;
        qev::RequestId id = 0;
        {
            std::lock_guard<std::mutex> lock(read->mutex);
            if (read->done)
                return;
            read->interrupted = true;
            id = read->id;
        }
        if (id != 0) {
            // The adapter completes the read as cancelled, and that answers it with EINTR.
            self->machine.Cancel(id);
            return;
        }
        // Without an id the read is either in the waiting queue or on its way there or to the
        // machine. Only the path that removes it from the queue answers it here; if it is not
        // found, PrefetchDone has taken it or the mark left above is acted on by OnRead or
        // IssueRead.
        bool removed = false;
        {
            std::lock_guard<std::mutex> lock(read->file->mutex);
            auto& waiting = read->file->waiting;
            for (auto it = waiting.begin(); it != waiting.end(); ++it) {
                if (*it == read) {
                    waiting.erase(it);
                    removed = true;
                    break;
                }
            }
        }
        if (removed)
            self->ReplyError(read, EINTR);
    }

    // A name whose device has left the machine's list fails in Attributes and falls through to
    // ENOENT, as an unknown name does.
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
        // Any other bit refuses the whole request: chmod sets the mode bit and chown the owner
        // bits, so both get EPERM even when combined with an accepted one.
        if (to_set & ~allowed) {
            fuse_reply_err(req, EPERM);
            return;
        }
        fuse_reply_attr(req, &st, kAttributeSeconds);
    }

    // The offset is the index of the next name to list, since each entry is stored with i + 1.
    // After "." and ".." the kernel comes back with offset 2, which is the first control file.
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
            // The function returns the space the entry needs even when it does not fit, and then
            // writes nothing, so the size is compared before used moves on.
            size_t need = fuse_add_direntry(req, buffer.data() + used, size - used,
                                            names[i].first.c_str(), &st, off_t(i + 1));
            if (need > size - used)
                break;
            used += need;
        }
        // Zero bytes tell the kernel that the listing has ended; this happens when the offset is
        // at or past the last name.
        fuse_reply_buf(req, buffer.data(), used);
    }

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
            std::lock_guard<std::mutex> lock(self->mutex);
            if (self->closing) {
                fuse_reply_err(req, ENODEV);
                return;
            }
        }
        const fuse_ctx* ctx = fuse_req_ctx(req);
        // Only uid 0 opens the device as administrator. The kernel has already checked the file
        // mode, and the machine applies its own check to this identity.
        qev::Identity who = ctx->uid == 0 ? qev::Identity::Administrator : qev::Identity::User;
        ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE;
        if ((fi->flags & O_ACCMODE) == O_RDONLY)
            access = GENERIC_READ;
        if ((fi->flags & O_ACCMODE) == O_WRONLY)
            access = GENERIC_WRITE;
        qev::FileHandle handle = 0;
        NTSTATUS status = self->machine.Open(self->entries[ino - 2].link, who, &handle, access);
        if (status != STATUS_SUCCESS) {
            fuse_reply_err(req, qev_open_status_to_errno(status));
            return;
        }
        auto file = std::make_shared<OpenFile>();
        file->entry = ino - 2;
        file->handle = handle;
        // Decides whether OnPoll may start a read-ahead: the machine handle of a write-only open
        // has no read access.
        file->readable = (fi->flags & O_ACCMODE) != O_WRONLY;
        uint64_t key;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            key = self->next_file++;
            self->files[key] = file;
        }
        // The handle given to the kernel is a map key, not a pointer, so a call that comes after
        // CloseAll finds nothing instead of a dead object.
        fi->fh = key;
        fi->direct_io = 1;  // one call, one frame: no page cache, no read-ahead, no merging
        fi->nonseekable = 1;
        fi->keep_cache = 0;
        if (fuse_reply_open(req, fi) != 0) {
            // The opener went away before it got the file: no release will come for it.
            {
                std::lock_guard<std::mutex> lock(self->mutex);
                self->files.erase(key);
            }
            self->CloseFile(file);
        }
    }

    // Finding no file is normal after CloseAll has emptied the map, and the release still
    // succeeds. The map lock is dropped before CloseFile, whose completions need it in MarkDone.
    static void OnRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
        Impl* self = Of(req);
        std::shared_ptr<OpenFile> file;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            auto it = self->files.find(fi->fh);
            if (it != self->files.end()) {
                file = it->second;
                self->files.erase(it);
            }
        }
        if (file)
            self->CloseFile(file);
        fuse_reply_err(req, 0);
    }

    static void OnFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
        // A close(2) of one descriptor; the device closes with the last one (release).
        fuse_reply_err(req, 0);
    }

    // Takes one frame: from a finished read-ahead, from one in flight by joining its queue, or
    // else by a read of its own. The request is often left unanswered on return, and Reply or
    // ReplyError answers it later.
    static void OnRead(fuse_req_t req, fuse_ino_t, size_t size, off_t, fuse_file_info* fi) {
        Impl* self = Of(req);
        auto file = self->FindFile(fi->fh);
        if (!file) {
            fuse_reply_err(req, ENODEV);
            return;
        }
        auto read = std::make_shared<PendingRead>();
        read->req = req;
        read->size = size;
        read->file = file;
        {
            // The read must be in the map before the interrupt function is registered, or an
            // interrupt during the registration would not find it and would be lost.
            std::lock_guard<std::mutex> lock(self->mutex);
            read->serial = self->next_read++;
            self->reads[read->serial] = read;
        }
        // When the read was interrupted already, libfuse calls Interrupted from inside this
        // registration; it only marks the read then (nothing is issued or waiting yet), and
        // the mark is acted on below.
        fuse_req_interrupt_func(req, &Interrupted,
                                reinterpret_cast<void*>(uintptr_t(read->serial)));
        enum { Refuse, Interrupt, Serve, Wait, Issue } action;
        qev::Completion ready;
        {
            // The state test and the queueing share one locked step. If PrefetchDone could run
            // between them, the read would join the queue after its frame had come and nobody
            // would serve it. The chosen action runs after the unlock.
            std::lock_guard<std::mutex> lock(file->mutex);
            bool interrupted;
            {
                std::lock_guard<std::mutex> read_lock(read->mutex);
                interrupted = read->interrupted;
            }
            if (file->closed) {
                action = Refuse;
            } else if (interrupted) {
                action = Interrupt;
            } else if (file->prefetch == OpenFile::Prefetch::Ready) {
                ready = std::move(file->prefetched);
                file->prefetch = OpenFile::Prefetch::None;
                action = Serve;
            } else if (file->prefetch == OpenFile::Prefetch::InFlight) {
                file->waiting.push_back(read);
                action = Wait;
            } else {
                action = Issue;
            }
        }
        switch (action) {
            case Refuse:
                self->ReplyError(read, ENODEV);
                break;
            case Interrupt:
                self->ReplyError(read, EINTR);
                break;
            case Serve:
                self->Reply(read, ready);
                break;
            case Wait:
                break;
            case Issue:
                self->IssueRead(read);
                break;
        }
    }

    // One write is one frame and is handed over whole. The call waits for the machine's
    // completion, and the byte count returned is the one the machine reports.
    static void OnWrite(fuse_req_t req, fuse_ino_t, const char* buffer, size_t size, off_t,
                        fuse_file_info* fi) {
        Impl* self = Of(req);
        auto file = self->FindFile(fi->fh);
        if (!file) {
            fuse_reply_err(req, ENODEV);
            return;
        }
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(buffer);
        qev::Completion completion =
            self->machine.Write(file->handle, qev::Bytes(bytes, bytes + size));
        int error = completion.completed ? qev_status_to_errno(completion.status) : EIO;
        if (error != 0) {
            fuse_reply_err(req, error);
            return;
        }
        fuse_reply_write(req, size_t(completion.information));
    }

    // Carries a device control code inside one fixed structure, which goes in and comes back with
    // the machine's status, its information value and the output.
    static void OnIoctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void*, fuse_file_info* fi,
                        unsigned flags, const void* in_buf, size_t in_bufsz, size_t out_bufsz) {
        Impl* self = Of(req);
        if (flags & FUSE_IOCTL_COMPAT) {
            fuse_reply_err(req, ENOSYS);
            return;
        }
        if (cmd != QEV_IOCTL_CONTROL) {
            fuse_reply_err(req, ENOTTY);
            return;
        }
        if (in_bufsz < sizeof(qev_control_request) || out_bufsz < sizeof(qev_control_request)) {
            fuse_reply_err(req, EINVAL);
            return;
        }
        auto file = self->FindFile(fi->fh);
        if (!file) {
            fuse_reply_err(req, ENODEV);
            return;
        }
        auto request = std::make_unique<qev_control_request>();
        std::memcpy(request.get(), in_buf, sizeof(*request));
        // The lengths are set by the caller and choose how far the fixed arrays below are read and
        // written, so they must be bounded before either array is touched.
        if (request->input_length > QEV_CONTROL_INPUT_MAX ||
            request->output_length > QEV_CONTROL_OUTPUT_MAX) {
            fuse_reply_err(req, EINVAL);
            return;
        }
        qev::Completion completion = self->machine.DeviceControl(
            file->handle, request->code,
            qev::Bytes(request->input, request->input + request->input_length),
            request->output_length);
        // Cleared first, so the caller does not get its own old bytes back behind a short result.
        std::memset(request->output, 0, sizeof(request->output));
        // With room for 4 bytes and a completion of 6, 4 are copied; with room for 6 and a
        // completion of 4, again 4.
        size_t returned = std::min<size_t>(completion.data.size(), request->output_length);
        if (returned)
            std::memcpy(request->output, completion.data.data(), returned);
        request->status = int32_t(completion.status);
        request->information = uint64_t(completion.information);
        if (request->code == QEV_CTL_SET_POINT_TO_POINT && completion.status == STATUS_SUCCESS) {
            file->routed = true;
        } else if (request->code == QEV_CTL_SET_SUBNET && request->input_length >= 12) {
            // Every subnet request that gets as far as the settings leaves routed mode on only
            // when it succeeds.
            file->routed = completion.status == STATUS_SUCCESS;
        }
        int error = completion.completed ? qev_status_to_errno(request->status) : EIO;
        fuse_reply_ioctl(req, -error, request.get(), sizeof(*request));
    }

    // Answers at once with the present state and keeps the handle for a later wake-up. The first
    // poll on an idle readable file starts the read-ahead, and PrefetchDone notifies when a frame
    // has come.
    static void OnPoll(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, fuse_pollhandle* ph) {
        Impl* self = Of(req);
        auto file = self->FindFile(fi->fh);
        if (!file) {
            if (ph)
                fuse_pollhandle_destroy(ph);
            fuse_reply_poll(req, POLLERR | POLLHUP);
            return;
        }
        // Writing is always reported as possible, because OnWrite passes each frame straight to
        // the machine and nothing queues here.
        unsigned events = POLLOUT | POLLWRNORM;
        bool start = false;
        fuse_pollhandle* old = nullptr;
        {
            std::lock_guard<std::mutex> lock(file->mutex);
            // FUSE passes a handle only when the caller wants to be woken; a poll without one
            // leaves the stored handle in place for the poller that is still waiting.
            if (ph) {
                old = file->poll_handle;
                file->poll_handle = ph;
            }
            if (file->closed) {
                events |= POLLHUP;
            } else if (!file->readable) {
                // Nothing is ever read through it, so nothing is read ahead.
            } else if (file->prefetch == OpenFile::Prefetch::Ready) {
                events |= POLLIN | POLLRDNORM;
            } else if (file->prefetch == OpenFile::Prefetch::None) {
                file->prefetch = OpenFile::Prefetch::InFlight;
                start = true;
            }
        }
        if (old)
            fuse_pollhandle_destroy(old);
        // The reply goes out before the read-ahead is started, so a frame that is there at once is
        // announced through the stored handle.
        fuse_reply_poll(req, events);
        if (start)
            self->StartPrefetch(file);
    }
};

ControlFileServer::ControlFileServer(qev::Machine& machine, FrameCapture* capture,
                                     const uint8_t adapter_mac[6])
    : impl_(std::make_unique<Impl>(machine, capture, adapter_mac)) {
    clock_gettime(CLOCK_REALTIME, &impl_->start_time);
    for (const auto& device : machine.Devices()) {
        // Tests whether the link starts with the prefix. The array has 20 bytes with its
        // terminator, so 19 characters are cut off and the file name, such as "{GUID}.qev", is
        // left.
        if (device.link.rfind(kLinkPrefix, 0) == 0) {
            impl_->entries.push_back({device.link.substr(sizeof(kLinkPrefix) - 1), device.link});
        }
    }
}

ControlFileServer::~ControlFileServer() {
    Unmount();
}

// On failure, error holds the reason. Once the folder is settled, later failures go through
// Unmount, which undoes what was done so far, including a folder made here.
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
    // A missing folder is created, one level only, and remembered in made_dir so that Unmount
    // removes it; a folder that was there before is left alone.
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || mkdir(dir.c_str(), 0755) != 0) {
            *error = prefix + std::strerror(errno);
            return false;
        }
        impl_->made_dir = true;
    } else if (!S_ISDIR(st.st_mode)) {
        *error = prefix + "it is not a folder";
        return false;
    }
    impl_->dir = dir;

    static fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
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
    // (default_permissions), which follow the device's access policy.
    char arg0[] = "qevhost";
    char arg1[] = "-o";
    char arg2[] = "allow_other,default_permissions,fsname=qev,subtype=qev";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    impl_->session = fuse_session_new(&args, &ops, sizeof(ops), impl_.get());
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
    // Lets SIGINT, SIGTERM and SIGHUP end the session loop. Failure is not fatal, and the flag
    // makes Unmount remove only handlers that were installed.
    if (fuse_set_signal_handlers(impl_->session) == 0)
        impl_->signals_set = true;
    return true;
}

void ControlFileServer::Run() {
    if (impl_->session)
        fuse_session_loop(impl_->session);
}

// Ends all open files, so reads blocked in them return, and makes later opens fail with ENODEV.
// The files are copied out first because CloseFile leads to completions that take the same mutex
// in MarkDone.
void ControlFileServer::CloseAll() {
    std::vector<std::shared_ptr<OpenFile>> files;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->closing = true;
        for (auto& [key, file] : impl_->files)
            files.push_back(file);
        impl_->files.clear();
    }
    for (auto& file : files)
        impl_->CloseFile(file);
}

// May be called at any stage and more than once: each step depends on a flag or pointer that is
// reset here. The handlers go first and the session last, since the earlier steps still use it.
void ControlFileServer::Unmount() {
    if (impl_->session) {
        if (impl_->signals_set)
            fuse_remove_signal_handlers(impl_->session);
        impl_->signals_set = false;
        if (impl_->mounted)
            fuse_session_unmount(impl_->session);
        impl_->mounted = false;
        fuse_session_destroy(impl_->session);
        impl_->session = nullptr;
    }
    // Comes after the unmount because a folder in use as a mount point cannot be removed.
    if (impl_->made_dir) {
        rmdir(impl_->dir.c_str());
        impl_->made_dir = false;
    }
}

std::vector<std::string> ControlFileServer::Paths() const {
    std::vector<std::string> paths;
    for (const auto& entry : impl_->entries)
        paths.push_back(impl_->dir + "/" + entry.name);
    return paths;
}

}  // namespace qevhost
