// Requests handed over by the control file server's receiving thread to threads of their own;
// with one thread they are served in the order they came. Their buffers are reused.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace qevhost {

class RequestLane {
  public:
    explicit RequestLane(unsigned threads) : count_(threads) {}

    // Call with every signal blocked: the threads inherit the mask.
    void Start(fuse_session* session);
    void Push(const void* bytes, size_t size);
    // Nothing queued and nothing being served. Only the thread that pushes can make it busy,
    // so for that thread the answer holds until it pushes.
    bool Idle();
    // Serves what is queued, then ends the threads.
    void Stop();

  private:
    static constexpr size_t kSpareBuffers = 64;

    void Loop();

    const unsigned count_;
    fuse_session* session_ = nullptr;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::vector<char>> queue_;
    std::vector<std::vector<char>> spare_;
    unsigned idle_ = 0;
    unsigned serving_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace qevhost
