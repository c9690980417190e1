// The read path of an open control file: a read handed to the adapter and answered from its
// completion, the read-ahead that serves poll(2), and a read's end by an interrupt or a cancel.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/qevhost/frame_capture.h"
#include "host/qevhost/open_file.h"
#include "host/qevhost/pending_read.h"
#include "host/qevhost/process_state.h"

namespace qevhost {
namespace {

// A read never needs more room than the largest frame: a larger buffer asks for nothing more.
constexpr ULONG kReadBytes = QEV_FRAME_MAX;

// Threads whose process is remembered; beyond them the memory starts afresh.
constexpr size_t kKnownThreads = 256;

}  // namespace

void OpenFile::RecordRead(const qev::Bytes& data) {
    if (!context_.capture || data.empty())
        return;
    if (routed_.load()) {
        uint8_t header[14];
        BuildRoutedOutboundHeader(context_.adapter_mac, data[0], header);
        context_.capture->Record(header, data.data(), data.size());
    } else {
        context_.capture->Record(data.data(), data.size());
    }
}

// A read that took a frame off the adapter's queue, delivered or dropped as too large.
void OpenFile::Consumed(const qev::Completion& completion) {
    if (context_.gate && completion.completed &&
        (completion.status == STATUS_SUCCESS || completion.status == STATUS_BUFFER_OVERFLOW)) {
        context_.gate->Taken();
    }
}

bool OpenFile::MarkDone(PendingRead& read) {
    {
        std::lock_guard<std::mutex> lock(read.mutex);
        if (read.done)
            return false;
        read.done = true;
    }
    std::lock_guard<std::mutex> lock(context_.mutex);
    context_.reads.erase(read.serial);
    return true;
}

void OpenFile::ReplyError(const std::shared_ptr<PendingRead>& read, int error) {
    if (MarkDone(*read))
        fuse_reply_err(read->req, error);
}

// Answers a read from the completion of a machine read.
void OpenFile::Reply(const std::shared_ptr<PendingRead>& read, const qev::Completion& completion) {
    if (!MarkDone(*read))
        return;
    int error = ErrnoOf(completion);
    int closed = close_error_.load();
    const bool cancelled = completion.completed && completion.status == STATUS_CANCELLED;
    if (closed != 0 && cancelled) {
        error = closed;
    } else if (cancelled) {
        std::lock_guard<std::mutex> lock(read->mutex);
        if (read->would_block)
            error = EAGAIN;
    }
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
    RecordRead(completion.data);
    fuse_reply_buf(read->req, reinterpret_cast<const char*>(completion.data.data()),
                   completion.data.size());
}

void OpenFile::IssueRead(const std::shared_ptr<PendingRead>& read) {
    auto self = shared_from_this();
    reads_out_.fetch_add(1);
    qev::RequestId id =
        context_.machine.ReadAsync(handle_, ULONG(std::min<size_t>(read->size, kReadBytes)),
                                   [self, read](const qev::Completion& completion) {
                                       self->Consumed(completion);
                                       self->Reply(read, completion);
                                       self->ReadEnded();
                                   });
    bool cancel = false;
    {
        std::lock_guard<std::mutex> lock(read->mutex);
        if (!read->done) {
            // Still waiting in the adapter: a non-blocking read had no frame to take.
            read->id = id;
            read->would_block = read->nonblocking && !read->interrupted;
            cancel = read->interrupted || read->nonblocking;
        }
    }
    if (cancel)
        context_.machine.Cancel(id);
    Issued();
}

bool OpenFile::ArmReadAhead() {
    if (issuing_ == 0) {
        prefetch_ = Prefetch::InFlight;
        ++issuing_;
        return true;
    }
    prefetch_wanted_ = true;  // behind the reads on their way in
    return false;
}

void OpenFile::ReadEnded() {
    reads_out_.fetch_sub(1);
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (retry_read_ahead_ && prefetch_ == Prefetch::None && !closed_) {
            retry_read_ahead_ = false;
            if (poll_handle_ && poll_wants_input_)
                start = ArmReadAhead();
        }
    }
    if (start)
        StartPrefetch();
}

void OpenFile::StartPrefetch() {
    auto self = shared_from_this();
    context_.machine.ReadAsync(handle_, kReadBytes, [self](const qev::Completion& completion) {
        self->Consumed(completion);
        self->PrefetchDone(completion);
    });
    Issued();
}

void OpenFile::Issued() {
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --issuing_;
        if (issuing_ == 0 && prefetch_wanted_ && prefetch_ == Prefetch::None && !closed_) {
            prefetch_wanted_ = false;
            prefetch_ = Prefetch::InFlight;
            ++issuing_;
            start = true;
        }
    }
    issued_.notify_all();
    if (start)
        StartPrefetch();
}

void OpenFile::PrefetchDone(const qev::Completion& completion) {
    std::shared_ptr<PendingRead> read;
    fuse_pollhandle* handle = nullptr;
    bool again = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!waiting_.empty()) {
            read = waiting_.front();
            waiting_.pop_front();
            // A poller still waits too (another thread or process on the same open file):
            // only a read ahead in the adapter can wake it for the next frame.
            again = (!waiting_.empty() || poll_handle_ != nullptr) && !closed_;
            prefetch_ = again ? Prefetch::InFlight : Prefetch::None;
            if (again)
                ++issuing_;
        } else if (completion.completed && completion.status == STATUS_UNSUCCESSFUL &&
                   reads_out_.load() > 0) {
            // Refused beside this file's reads, which fill the adapter's read queue: nothing is
            // readable, and a read would not find the refusal. The poller stays registered, and
            // a read-ahead goes in again once one of those reads has ended.
            prefetch_ = Prefetch::None;
            retry_read_ahead_ = true;
        } else {
            prefetched_ = completion;
            prefetch_ = Prefetch::Ready;
            handle = poll_handle_;
            poll_handle_ = nullptr;
        }
    }
    if (read)
        Reply(read, completion);
    if (again)
        StartPrefetch();
    if (handle) {
        fuse_lowlevel_notify_poll(handle);
        fuse_pollhandle_destroy(handle);
    }
}

void OpenFile::Cancel(const std::shared_ptr<PendingRead>& read) {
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
        context_.machine.Cancel(id);
        return;
    }
    bool removed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find(waiting_.begin(), waiting_.end(), read);
        if (it != waiting_.end()) {
            waiting_.erase(it);
            removed = true;
        }
    }
    if (removed)
        ReplyError(read, EINTR);
}

void OpenFile::Interrupted(fuse_req_t req, void* data) {
    // See Read for the case where this runs during the registration.
    auto* context = static_cast<FileContext*>(fuse_req_userdata(req));
    uint64_t serial = uint64_t(reinterpret_cast<uintptr_t>(data));
    std::shared_ptr<PendingRead> read;
    {
        std::lock_guard<std::mutex> lock(context->mutex);
        auto it = context->reads.find(serial);
        if (it != context->reads.end())
            read = it->second.lock();
    }
    if (read)
        read->file->Cancel(read);
}

void OpenFile::Read(fuse_req_t req, size_t size, uint64_t owner, bool nonblocking, off_t offset) {
    if (read_pieces_.Continue(fuse_req_ctx(req)->pid, offset, size)) {
        // Nothing more for this call: it ends with its first piece's frame.
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    auto read = std::make_shared<PendingRead>();
    read->req = req;
    read->size = size;
    read->nonblocking = nonblocking;
    read->file = shared_from_this();
    read->owner = owner;
    read->thread = fuse_req_ctx(req)->pid;
    {
        std::lock_guard<std::mutex> lock(context_.mutex);
        auto known = context_.processes.find(read->thread);
        if (known == context_.processes.end()) {
            if (context_.processes.size() >= kKnownThreads)
                context_.processes.clear();
            known = context_.processes.emplace(read->thread, ThreadGroupOf(read->thread)).first;
        }
        read->process = known->second;
        read->serial = context_.next_read++;
        if (read->thread == 0 && !context_.told_unseen) {
            // The kernel names no process that qevhost's PID namespace cannot see, and the
            // reads of such a process cannot be ended when it dies (see ReapDead).
            context_.told_unseen = true;
            std::fprintf(
                stderr,
                "qevhost: a process outside this PID namespace reads the control file: "
                "if it is killed with AIO reads in flight, its exit waits for the next frame "
                "or for qevhost to stop\n");
        }
        context_.reads[read->serial] = read;
    }
    // When the read was interrupted already, libfuse calls Interrupted from inside this
    // registration; it only marks the read then (nothing is issued or waiting yet), and the
    // mark is acted on below.
    fuse_req_interrupt_func(req, &OpenFile::Interrupted,
                            reinterpret_cast<void*>(uintptr_t(read->serial)));
    enum { Refuse, Interrupt, Serve, WouldBlock, Wait, Issue } action;
    qev::Completion ready;
    bool read_ahead = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool interrupted;
        {
            std::lock_guard<std::mutex> read_lock(read->mutex);
            interrupted = read->interrupted;
        }
        if (closed_) {
            action = Refuse;
        } else if (interrupted) {
            action = Interrupt;
        } else if (prefetch_ == Prefetch::Ready) {
            ready = std::move(prefetched_);
            prefetch_ = Prefetch::None;
            action = Serve;
            // A poller that was told of this frame waits for the next one, and only a read
            // ahead can tell it (an edge-triggered epoll asks nothing more until told).
            if (poll_handle_ != nullptr && poll_wants_input_)
                read_ahead = ArmReadAhead();
        } else if (prefetch_ == Prefetch::InFlight && nonblocking) {
            action = WouldBlock;  // the read ahead has found no frame yet
        } else if (prefetch_ == Prefetch::InFlight) {
            waiting_.push_back(read);
            action = Wait;
        } else {
            ++issuing_;
            action = Issue;
        }
    }
    switch (action) {
        case Refuse:
            ReplyError(read, ENODEV);
            break;
        case Interrupt:
            ReplyError(read, EINTR);
            break;
        case Serve:
            Reply(read, ready);
            if (read_ahead)
                StartPrefetch();
            break;
        case WouldBlock:
            ReplyError(read, EAGAIN);
            break;
        case Wait:
            break;
        case Issue:
            IssueRead(read);
            break;
    }
}

void OpenFile::Poll(fuse_req_t req, fuse_pollhandle* ph, unsigned requested) {
    unsigned events = POLLOUT | POLLWRNORM;
    // A poller that asks only about writing needs no frame read ahead (0: the kernel does not
    // say what is asked).
    const bool wants_input = requested == 0 || (requested & (POLLIN | POLLRDNORM)) != 0;
    bool start = false;
    fuse_pollhandle* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            old = ph;  // nothing will ever notify it
            events |= POLLHUP;
        } else {
            if (ph) {
                old = poll_handle_;
                poll_handle_ = ph;
                poll_wants_input_ = wants_input;
            }
            if (!readable_ || !wants_input) {
                // Nothing is read through it, or nothing asked: nothing is read ahead.
            } else if (prefetch_ == Prefetch::Ready) {
                events |= POLLIN | POLLRDNORM;
            } else if (prefetch_ == Prefetch::None) {
                start = ArmReadAhead();
            }
        }
    }
    if (old)
        fuse_pollhandle_destroy(old);
    fuse_reply_poll(req, events);
    if (start)
        StartPrefetch();
}

}  // namespace qevhost
