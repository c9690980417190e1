/*
 * Copies raw FUSE requests into a locked queue and has worker threads process them against one
 * session. Push fills the queue and Loop drains it, handing buffers back through a spare list so
 * that their storage is used again. Stop lets the threads empty the queue before it joins them.
 */
#include "host/qevhost/request_lane.h"

#include "host/qevhost/control_file.h"

namespace qevhost {
namespace {

// Set while a lane's thread serves a request with more queued behind it (see RequestsBehind).
thread_local bool requests_behind = false;

}  // namespace

bool RequestsBehind() {
    return requests_behind;
}

void RequestLane::Start(fuse_session* session) {
    session_ = session;
    for (unsigned i = 0; i < count_; ++i)
        threads_.emplace_back([this] { Loop(); });
}

void RequestLane::Push(const void* bytes, size_t size) {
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
        // Read under the lock: a thread that is not waiting looks at the queue again before it
        // sleeps, so with idle_ at 0 the notify can be skipped.
        wake = idle_ > 0;
    }
    if (wake)
        ready_.notify_one();
}

bool RequestLane::Idle() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.empty() && serving_ == 0;
}

void RequestLane::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_)
        thread.join();
    threads_.clear();
}

void RequestLane::Loop() {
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
        // Taken after the pop, so it speaks of later requests only: with two queued, the first is
        // served with true, the second with false if no more arrive.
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

}  // namespace qevhost
