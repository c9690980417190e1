// Back-pressure on the frames the host hands to the adapter's send handler. The adapter drops a
// frame that its full queue cannot take (and counts it in TxErrors), so the host takes no frame
// from the interface while the queue is full: the interface's own queue absorbs the burst, as a
// real NIC's ring does.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace qevhost {

struct QueueDepth {
    uint32_t queued = 0;    // frames in the adapter's frame queue
    uint32_t capacity = 0;  // its size
    uint32_t reads = 0;     // the size of its read queue
};

class QueueGate {
  public:
    // The adapter's frame queue as it is now; nullopt when no process holds the device (the
    // adapter then discards frames instead of queueing them).
    using DepthQuery = std::function<std::optional<QueueDepth>()>;

    explicit QueueGate(DepthQuery query) : query_(std::move(query)) {}

    // Blocks while the queue is full; false once Stop() was called. One sender at a time.
    bool WaitForRoom();
    // Whether the queue has room by the count, without waiting or asking the adapter: a sender
    // that must not wait takes a frame only then.
    bool HasRoom();
    void Sent();   // a frame goes to the send handler (called before the send)
    void Taken();  // a read took a frame off the queue
    void Reset();  // the device was opened or closed: the next send asks how full the queue is
    void Stop();

  private:
    DepthQuery query_;
    std::mutex mutex_;
    std::condition_variable taken_;
    // An upper bound of the frames queued: every frame sent counts until a read takes it, also
    // those the adapter answered itself or filtered out. Only when the bound reaches the limit
    // and no read takes a frame for a while is the adapter asked how full it really is.
    int64_t bound_ = 0;
    // The queue's capacity less the reads that may be completing with a frame while the adapter
    // is asked (their frames are gone from its count before they are reported taken here).
    int64_t limit_ = 0;  // 0 until the first answer
    bool stopped_ = false;
    bool waiting_ = false;  // a sender waits for room
    static constexpr int64_t kRoomToWake = 8;
};

}  // namespace qevhost
