// One open file of a control device: the read, write, poll and ioctl requests that FUSE hands
// over for it, each becoming a request on the machine's control device. Reads are answered when
// the machine completes them, from whichever thread completes them; nothing here blocks a FUSE
// thread on another request of the same file.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "host/qevhost/call_pieces.h"
#include "host/qevhost/process_state.h"
#include "host/qevhost/queue_gate.h"
#include "platform/machine.h"

namespace qevhost {

class FrameCapture;
struct PendingRead;

// What every open file shares: the machine, the capture, the back-pressure of the send path,
// and the reads that an interrupt may still reach.
struct FileContext {
    qev::Machine& machine;
    FrameCapture* capture = nullptr;
    uint8_t adapter_mac[6] = {};
    QueueGate* gate = nullptr;

    std::mutex mutex;
    std::map<uint64_t, std::weak_ptr<PendingRead>> reads;  // by serial
    uint64_t next_read = 1;
    // The process of each thread that read, so that /proc is asked once per thread.
    std::unordered_map<pid_t, pid_t> processes;
    // The process whose /proc the reaper looks at now (0: none), and since when.
    std::atomic<pid_t> looking_at{0};
    std::atomic<std::chrono::steady_clock::rep> looking_since{0};
    bool told_unseen = false;  // a reader that this PID namespace cannot see was reported
    DestroyCalls destroying;   // the reaper's: the io_destroy calls its last round saw waiting
    // Where the kernel splits a read and a write, from the connection (see CallPieces).
    SplitLimit read_split, write_split;
};

class OpenFile : public std::enable_shared_from_this<OpenFile> {
  public:
    OpenFile(FileContext& context, qev::FileHandle handle, bool readable)
        : context_(context),
          handle_(handle),
          readable_(readable),
          read_pieces_(context.read_split.Full()),
          write_pieces_(context.write_split.Full()) {}

    // `owner`: the kernel's lock owner of the calling process, as a flush names it. A read of
    // a non-blocking file that finds no frame fails with EAGAIN instead of waiting.
    // `offset`: where the kernel placed the request, which tells a later piece of a large
    // asynchronous call (see CallPieces).
    void Read(fuse_req_t req, size_t size, uint64_t owner, bool nonblocking, off_t offset);
    void Write(fuse_req_t req, const char* buffer, size_t size, off_t offset);
    void Ioctl(fuse_req_t req, const void* in_buf, size_t in_bufsz, size_t out_bufsz);
    // `requested`: the events the poller asks about, 0 when the kernel does not say.
    void Poll(fuse_req_t req, fuse_pollhandle* ph, unsigned requested);
    // Closes the device handle: every read still waiting ends, answered with `error` (EINTR
    // when the process closed the file, ENODEV when qevhost stops). Once only.
    void Close(int error = EINTR);

    // Ends the reads of this file that a process still has waiting when it closes a
    // descriptor (a flush with its lock owner): they are answered EINTR.
    void EndReadsOf(uint64_t owner);

    // Ends the reads issued before the one of serial `before` of processes that abandon them
    // (see ProcessAbandonsReads): a process killed with AIO reads in flight waits in its exit
    // until they complete, and one that destroys its AIO context waits in io_destroy, killed
    // or not; the kernel tells the server nothing of either. Returns the serial of the next
    // read, the `before` of the next call.
    static uint64_t ReapDead(FileContext& context, uint64_t before);

    // A process that executes a program with AIO reads in flight is held in its exec until
    // they complete, and while it is held, a look at its /proc waits too: when the reaper's
    // look has taken longer than `limit`, the process's reads are ended. Its old image, which
    // issued them, is gone by then, so nobody is left to take their frames.
    static void EndReadsOfStuck(FileContext& context, std::chrono::nanoseconds limit);

    // The adapter's frame queue, from its status text; nullopt once closed.
    std::optional<QueueDepth> Depth();

    // An interrupt from FUSE for the read of this serial.
    static void Interrupted(fuse_req_t req, void* data);

  private:
    bool MarkDone(PendingRead& read);
    void ReplyError(const std::shared_ptr<PendingRead>& read, int error);
    void Reply(const std::shared_ptr<PendingRead>& read, const qev::Completion& completion);
    void IssueRead(const std::shared_ptr<PendingRead>& read);
    // Under mutex_, with no read ahead: marks one in flight and says to start it, or leaves it
    // wanted behind the reads on their way in.
    bool ArmReadAhead();
    void StartPrefetch();
    // A read issued for a caller has ended: a read-ahead refused beside it may go in again.
    void ReadEnded();
    void PrefetchDone(const qev::Completion& completion);
    // Ends an issue begun under mutex_ (issuing_ was raised); starts a wanted read-ahead.
    void Issued();
    void Consumed(const qev::Completion& completion);
    void RecordRead(const qev::Bytes& data);
    void Cancel(const std::shared_ptr<PendingRead>& read);

    FileContext& context_;
    const qev::FileHandle handle_;
    const bool readable_;              // opened for reading: poll reads ahead for it
    std::atomic<bool> routed_{false};  // frames come and go as bare IP packets

    std::mutex mutex_;
    bool closed_ = false;
    // poll(2) is served by reading one frame ahead: a frame is "readable" only once the
    // adapter has handed it over, which is the one thing the machine tells us about.
    enum class Prefetch { None, InFlight, Ready } prefetch_ = Prefetch::None;
    qev::Completion prefetched_;
    // Reads that came while the read-ahead was in flight, served in order from it.
    std::deque<std::shared_ptr<PendingRead>> waiting_;
    fuse_pollhandle* poll_handle_ = nullptr;
    bool poll_wants_input_ = false;  // what the poller of poll_handle_ asked about
    // Reads on their way into the adapter. A read-ahead asked for meanwhile waits for them, so
    // that it cannot overtake a read decided before it; a close waits for them, so that no read
    // reaches the adapter after the close's cleanup.
    int issuing_ = 0;
    bool prefetch_wanted_ = false;
    bool retry_read_ahead_ = false;  // a read-ahead was refused beside the reads in the adapter
    std::atomic<int> reads_out_{0};  // callers' reads issued and not yet ended
    std::condition_variable issued_;
    std::atomic<int> close_error_{0};  // set by Close
    CallPieces read_pieces_, write_pieces_;
};

}  // namespace qevhost
