/*
 * Passes frames to the emit callback, either in the calling thread or through a bounded queue
 * drained by one thread. busy_ marks a frame being emitted with the lock released; the thread
 * takes nothing from the queue while it is set.
 */
#include "host/qevhost/tap_writer.h"

namespace qevhost {

void TapWriter::Start() {
    thread_ = std::thread([this] { Loop(); });
}

void TapWriter::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void TapWriter::Write(const uint8_t* frame, size_t length, bool hand_on) {
    std::unique_lock<std::mutex> lock(mutex_);
    // With a frame queued or being written, even a caller without hand_on goes to the queue, so
    // that its frame cannot overtake.
    if (!thread_.joinable() || stopping_ || (!hand_on && queue_.empty() && !busy_)) {
        busy_ = true;
        lock.unlock();
        emit_(frame, length);
        lock.lock();
        busy_ = false;
        // The thread cannot pass its wait while busy_ is set, so frames queued during the emit
        // need this wake-up.
        if (!queue_.empty())
            ready_.notify_one();
        return;
    }
    // No frame is dropped: a producer ahead of the interface waits for room.
    room_.wait(lock, [&] { return queue_.size() < kMost || stopping_; });
    std::vector<uint8_t> copy;
    if (!spare_.empty()) {
        copy = std::move(spare_.back());
        spare_.pop_back();
    }
    copy.assign(frame, frame + length);
    queue_.push_back(std::move(copy));
    if (!busy_)
        ready_.notify_one();
}

void TapWriter::Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ready_.wait(lock, [&] { return (!queue_.empty() && !busy_) || stopping_; });
        if (queue_.empty() || busy_) {
            if (stopping_)
                return;
            continue;
        }
        std::vector<uint8_t> frame = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        room_.notify_one();
        emit_(frame.data(), frame.size());
        lock.lock();
        busy_ = false;
        if (spare_.size() < kMost)
            spare_.push_back(std::move(frame));
    }
}

}  // namespace qevhost
