// The pieces of one large call: the kernel hands a read or write larger than the mount's largest
// request over as several requests, and only the first is the call's frame.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace qevhost {

// Where the kernel splits a call that it hands over in pieces: no piece is larger than `bytes`
// nor covers more than `pages` pages of the caller's buffer.
struct SplitLimit {
    size_t bytes = SIZE_MAX;
    size_t pages = 256;
    size_t page = 4096;
    // The smallest piece that the kernel may follow with another piece of the same call: one
    // cut at the limit in bytes, or in pages of a buffer in one part, which hold at least this
    // much wherever the buffer starts in its first page.
    size_t Full() const { return std::min(bytes, (pages - 1) * page + 1); }
};

// A read or write larger than the mount's largest request, when it comes through AIO or
// io_uring, reaches us as several requests at once: the pieces of the one call, from the same
// thread, each at the offset where the one before it ended. Only the first is the call's frame.
// A later piece would take a second frame out of the adapter, lost to the caller, or indicate
// the tail of a refused write as a frame of its own. The kernel sends a further piece only after
// a full one (see SplitLimit): a smaller call is never split, and the first piece short of full
// ends its call. So a request is a later piece only when the same thread's request before it
// was full and ended where this one starts; calls at running offsets are calls of their own. A
// call of exactly a full piece, followed by the same thread's next call at its end, cannot be
// told from a split call: that next call is taken for its last piece. A blocking call stops at
// its first short or failed piece, so it never continues. Threads' calls are followed apart:
// the pieces of two threads' calls may come interleaved.
class CallPieces {
  public:
    explicit CallPieces(size_t full) : full_(full) {}
    // Whether this request continues a call whose earlier piece was full.
    bool Continue(pid_t thread, off_t offset, size_t size);

  private:
    // Drops the calls of threads that are gone (see Continue).
    void Sweep();

    static constexpr size_t kSweepAt = 64;
    const size_t full_;
    std::atomic<bool> following_{false};  // next_ holds a call: the common case skips the lock
    std::mutex mutex_;
    std::unordered_map<pid_t, off_t> next_;  // by thread: where its call's next piece starts
    size_t sweep_at_ = kSweepAt;             // the calls held when Sweep runs next
};

}  // namespace qevhost
