// Frames the adapter indicates go to the interface, in the order indicated. Writing one runs
// Linux's network stack for it in the writing thread; while writes queue up behind the one being
// served, a thread of its own does that, so that serving the next write goes on meanwhile.
// Otherwise the frame is written at once, and what Linux answers is there when the write returns
// (see TapReader::TakeAnswers).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qevhost {

class TapWriter {
  public:
    using Emit = std::function<void(const uint8_t*, size_t)>;
    explicit TapWriter(Emit emit) : emit_(std::move(emit)) {}
    ~TapWriter() { Stop(); }

    void Start();
    void Stop();
    // `hand_on`: the caller had better not be held up (RequestsBehind); the frame goes to the
    // thread then.
    void Write(const uint8_t* frame, size_t length, bool hand_on);

  private:
    static constexpr size_t kMost = 256;

    void Loop();

    Emit emit_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::vector<uint8_t>> queue_;
    std::vector<std::vector<uint8_t>> spare_;
    bool busy_ = false;  // a frame is being written, by the thread or in place
    bool stopping_ = false;
};

}  // namespace qevhost
