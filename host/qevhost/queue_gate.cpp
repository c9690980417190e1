#include "host/qevhost/queue_gate.h"

#include <algorithm>
#include <chrono>

namespace qevhost {

bool QueueGate::WaitForRoom() {
    using std::chrono::milliseconds;
    std::unique_lock<std::mutex> lock(mutex_);
    auto room = [&] { return stopped_ || bound_ < limit_; };
    for (;;) {
        if (stopped_)
            return false;
        if (limit_ != 0) {
            // Full by the count: while reads take frames, they make the room.
            waiting_ = true;
            const bool made = taken_.wait_for(lock, milliseconds(1), room);
            waiting_ = false;
            if (made) {
                if (stopped_)
                    return false;
                return true;
            }
        }
        lock.unlock();
        std::optional<QueueDepth> depth = query_();
        lock.lock();
        if (!depth) {
            bound_ = 0;  // nothing is queued while no process holds the device
            return !stopped_;
        }
        limit_ = std::max<int64_t>(1, int64_t(depth->capacity) - int64_t(depth->reads));
        bound_ = depth->queued;
        if (bound_ < limit_)
            return !stopped_;
        // Nobody reads: ask again after a while (a close or a flush empties the queue too).
        waiting_ = true;
        taken_.wait_for(lock, milliseconds(20), room);
        waiting_ = false;
    }
}

bool QueueGate::HasRoom() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !stopped_ && limit_ != 0 && bound_ < limit_;
}

void QueueGate::Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++bound_;
}

void QueueGate::Taken() {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (bound_ > 0)
            --bound_;
        // A waiting sender is woken once there is room for a few frames, not for each one: it
        // then takes them in one go instead of waking for every frame a read takes. A single
        // free place reaches it within its wait's millisecond.
        wake = waiting_ && bound_ <= std::max<int64_t>(0, limit_ - kRoomToWake);
    }
    if (wake)
        taken_.notify_one();
}

void QueueGate::Reset() {
    {
        // What was counted may belong to either side of the open or close: the next send asks
        // the adapter instead.
        std::lock_guard<std::mutex> lock(mutex_);
        limit_ = 0;
    }
    taken_.notify_one();
}

void QueueGate::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    taken_.notify_all();
}

}  // namespace qevhost
