// Several reads and writes in flight at once on the control file, through Linux native AIO on
// an O_DIRECT descriptor. One read or write at a time costs a round trip through qevhost per
// frame; with several in flight the round trips overlap. The kernel hands qevhost the requests
// in the order they were submitted, and completes them in the order qevhost answers them,
// which is the order the adapter hands frames over: the events of a batch are in frame order.
#pragma once

#include <linux/aio_abi.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qevhost {

// One AIO context with `depth` slots, each with a buffer of `size` bytes. A buffer starts on a
// page: the kernel pins the pages a direct read or write covers, so a frame takes as few as it can.
class AioSlots {
  public:
    AioSlots(int fd, unsigned depth, size_t size);
    ~AioSlots();  // waits for whatever is still in flight
    AioSlots(const AioSlots&) = delete;
    AioSlots& operator=(const AioSlots&) = delete;

    // 0, or the errno of io_setup.
    int Setup();

    unsigned depth() const { return unsigned(slots_.size()); }
    unsigned in_flight() const { return in_flight_; }
    uint8_t* buffer(unsigned slot) { return slots_[slot].buffer.get(); }

    // Submits the slots in this order: reads of their whole buffer, or writes of `lengths`
    // bytes. Returns how many were taken (from the first on), or -errno when none was.
    int SubmitReads(const unsigned* slots, unsigned count);
    int SubmitWrites(const unsigned* slots, const size_t* lengths, unsigned count);

    // Waits up to `timeout_ns` (negative: no limit) for at least `min` completions and takes
    // up to max (the depth) of them, in completion order: (slot, result) pairs, the result being
    // the bytes moved or -errno. Returns the number taken, or -errno (EINTR on a signal).
    struct Done {
        unsigned slot;
        int64_t result;
    };
    int Wait(unsigned min, int64_t timeout_ns, std::vector<Done>* done);
    // Whether a completion waits to be taken, read off the context's ring without a call (true
    // when the ring cannot be read so).
    bool AnyDone() const;
    // Waits for everything in flight, each wait up to `timeout_ns`; what completed is in *done.
    void WaitAll(int64_t timeout_ns, std::vector<Done>* done);

  private:
    int Submit(const unsigned* slots, const size_t* lengths, unsigned count);

    struct FreeBuffer {
        void operator()(uint8_t* buffer) const;
    };
    struct Slot {
        std::unique_ptr<uint8_t, FreeBuffer> buffer;
        iocb control{};
    };
    const size_t size_;
    aio_context_t context_ = 0;
    std::vector<Slot> slots_;
    std::vector<io_event> events_;
    unsigned in_flight_ = 0;
};

}  // namespace qevhost
