// Opens and releases of the control files, and the hand-over of each file's requests to its
// OpenFile.
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>

#include <cerrno>

#include "host/include/qev_control.h"
#include "host/qevhost/control_server.h"

namespace qevhost {

std::shared_ptr<OpenFile> ControlFileServer::Impl::FindFile(uint64_t key) {
    std::lock_guard<std::mutex> lock(files_mutex);
    auto it = files.find(key);
    return it == files.end() ? nullptr : it->second;
}

std::shared_ptr<OpenFile> ControlFileServer::Impl::TakeFile(uint64_t key) {
    std::lock_guard<std::mutex> lock(files_mutex);
    auto it = files.find(key);
    if (it == files.end())
        return nullptr;
    auto file = it->second;
    files.erase(it);
    return file;
}

void ControlFileServer::Impl::Closed(const std::shared_ptr<OpenFile>& file, int error) {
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
NTSTATUS ControlFileServer::Impl::OpenDevice(const std::string& link, qev::Identity who,
                                             ACCESS_MASK access, qev::FileHandle* handle) {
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

void ControlFileServer::Impl::OnOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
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

void ControlFileServer::Impl::OnRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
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

void ControlFileServer::Impl::OnFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    // A close(2) of one descriptor; the device closes with the last one (release). The
    // reads that the closing process still has waiting end now: they hold the file open
    // in the kernel, and with nothing to end them no release would ever come.
    if (auto file = Of(req)->FindFile(fi->fh))
        file->EndReadsOf(fi->lock_owner);
    fuse_reply_err(req, 0);
}

void ControlFileServer::Impl::OnRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset,
                                     fuse_file_info* fi) {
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

void ControlFileServer::Impl::OnWrite(fuse_req_t req, fuse_ino_t, const char* buffer, size_t size,
                                      off_t offset, fuse_file_info* fi) {
    if (auto file = Of(req)->FindFile(fi->fh))
        file->Write(req, buffer, size, offset);
    else
        fuse_reply_err(req, ENODEV);
}

void ControlFileServer::Impl::OnIoctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void*,
                                      fuse_file_info* fi, unsigned flags, const void* in_buf,
                                      size_t in_bufsz, size_t out_bufsz) {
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

void ControlFileServer::Impl::OnPoll(fuse_req_t req, fuse_ino_t, fuse_file_info* fi,
                                     fuse_pollhandle* ph) {
    if (auto file = Of(req)->FindFile(fi->fh)) {
        file->Poll(req, ph, fi->poll_events);
        return;
    }
    if (ph)
        fuse_pollhandle_destroy(ph);
    fuse_reply_poll(req, POLLERR | POLLHUP);
}

}  // namespace qevhost
