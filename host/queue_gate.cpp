/*
 * Holds a sender back while a bounded queue may be full, using a running estimate of its depth.
 * Sends raise the estimate and takes lower it; WaitForRoom asks for real figures unless the
 * estimate is below a known capacity. One mutex guards the estimate, the capacity and the stop
 * flag.
 */
#include "host/queue_gate.h"

#include <chrono>

namespace qevhost {

bool QueueGate::WaitForRoom() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stopped_)
            return false;
        if (capacity_ != 0 && bound_ < capacity_)
            return true;
        // The query runs unlocked so that Taken and Stop need not wait for it.
        lock.unlock();
        std::optional<QueueDepth> depth = query_();
        lock.lock();
        if (!depth) {
            bound_ = 0;  // nothing is queued while no process holds the device
            return true;
        }
        capacity_ = depth->capacity;
        bound_ = depth->queued;
        if (bound_ < capacity_)
            return true;
        // A read taking a frame wakes this; the timeout covers a flush nobody reported.
        taken_.wait_for(lock, std::chrono::milliseconds(20),
                        [&] { return stopped_ || bound_ < capacity_; });
    }
}

void QueueGate::Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++bound_;
}

void QueueGate::Taken() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (bound_ > 0)
            --bound_;
    }
    taken_.notify_one();
}

void QueueGate::Reset() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bound_ = 0;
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
