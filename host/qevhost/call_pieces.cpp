#include "host/qevhost/call_pieces.h"

#include "host/qevhost/process_state.h"

namespace qevhost {

bool CallPieces::Continue(pid_t thread, off_t offset, size_t size) {
    const bool full = size >= full_;
    if (!full && !following_.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    auto call = next_.find(thread);
    const bool continues = call != next_.end() && call->second == offset;
    if (full) {
        if (call == next_.end()) {
            if (next_.size() >= sweep_at_)
                Sweep();
            call = next_.emplace(thread, 0).first;
        }
        call->second = offset + off_t(size);
    } else if (call != next_.end()) {
        next_.erase(call);  // the call ends with this piece, or ended with the full one before
    }
    following_.store(!next_.empty(), std::memory_order_release);
    return continues;
}

void CallPieces::Sweep() {
    // A call whose last piece was full is ended only by its thread's next request, which a
    // thread that is gone never sends. Its pieces were sent before its call returned; the only
    // call dropped too early is that of a thread which left without waiting for its own call
    // while the call's last pieces were still on their way. Threads qevhost cannot see (0) are
    // kept.
    for (auto it = next_.begin(); it != next_.end();) {
        if (it->first != 0 && ThreadGroupOf(it->first) == 0)
            it = next_.erase(it);
        else
            ++it;
    }
    sweep_at_ = std::max(kSweepAt, 2 * next_.size());
}

}  // namespace qevhost
