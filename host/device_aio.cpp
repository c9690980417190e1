/*
 * Runs reads and writes on one file descriptor through the kernel's native asynchronous I/O, using
 * raw system calls. Each slot pairs a buffer with a control block, and the slot's index travels
 * through the kernel as aio_data, so Wait can tell which slot finished. Setup has to succeed
 * before anything is submitted. The submit methods raise in_flight_ by what the kernel took, and
 * Wait lowers it by what it collected.
 */
#include "host/device_aio.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qevhost {

AioSlots::AioSlots(int fd, unsigned depth, size_t size) : fd_(fd), size_(size), slots_(depth) {
    for (unsigned i = 0; i < depth; ++i) {
        slots_[i].buffer.reset(new uint8_t[size]);
        slots_[i].control.aio_fildes = uint32_t(fd);
        slots_[i].control.aio_data = i;
    }
    // One entry per slot, which also caps how many completions a single Wait can return.
    events_.resize(depth);
}

// The context is destroyed in the body, before the members go: io_destroy cancels or waits out
// what is in flight, so the kernel no longer uses the buffers when they are freed.
AioSlots::~AioSlots() {
    if (context_ != 0)
        syscall(SYS_io_destroy, context_);
}

int AioSlots::Setup() {
    if (syscall(SYS_io_setup, unsigned(slots_.size()), &context_) != 0) {
        // Zero tells the destructor that there is no context to destroy.
        context_ = 0;
        return errno;
    }
    return 0;
}

// Submits in batches of up to 64, so 100 slots go as 64 and then 36. After an error the reads
// already taken stay in flight and still complete through Wait.
int AioSlots::SubmitReads(const unsigned* slots, unsigned count) {
    iocb* controls[64];
    unsigned done = 0;
    while (done < count) {
        unsigned batch = 0;
        for (; batch < 64 && done + batch < count; ++batch) {
            iocb& control = slots_[slots[done + batch]].control;
            control.aio_lio_opcode = IOCB_CMD_PREAD;
            control.aio_buf = reinterpret_cast<uint64_t>(slots_[slots[done + batch]].buffer.get());
            control.aio_nbytes = size_;
            control.aio_offset = 0;  // a stream: the offset means nothing, but must be in the file
            controls[batch] = &control;
        }
        long taken = syscall(SYS_io_submit, context_, long(batch), controls);
        if (taken < 0)
            return errno;
        in_flight_ += unsigned(taken);
        done += unsigned(taken);
        if (unsigned(taken) < batch)
            return EAGAIN;
    }
    return 0;
}

int AioSlots::SubmitWrite(unsigned slot, size_t length) {
    iocb& control = slots_[slot].control;
    control.aio_lio_opcode = IOCB_CMD_PWRITE;
    control.aio_buf = reinterpret_cast<uint64_t>(slots_[slot].buffer.get());
    control.aio_nbytes = length;
    control.aio_offset = 0;
    iocb* controls[1] = {&control};
    long taken = syscall(SYS_io_submit, context_, 1L, controls);
    if (taken < 0)
        return errno;
    if (taken == 0)
        return EAGAIN;
    ++in_flight_;
    return 0;
}

namespace {

// The head of the completion ring that the kernel maps at the context's address.
struct AioRing {
    unsigned id;
    unsigned nr;
    unsigned head;
    unsigned tail;
    unsigned magic;
};
constexpr unsigned kAioRingMagic = 0xa10a10a1;

int64_t Now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

// Compares the ring's head and tail in user space, without a system call; they are equal when no
// completion is waiting.
bool AioSlots::EventReady() const {
    const auto* ring = reinterpret_cast<const AioRing*>(context_);
    if (ring->magic != kAioRingMagic)
        return true;  // not the ring known here: ask the kernel
    return __atomic_load_n(&ring->head, __ATOMIC_ACQUIRE) !=
           __atomic_load_n(&ring->tail, __ATOMIC_ACQUIRE);
}

int AioSlots::Wait(unsigned min, int64_t timeout_ns, std::vector<Done>* done, int64_t spin_ns) {
    done->clear();
    // Spinning is pointless when the caller needs no event or nothing is in flight. It consumes
    // nothing: io_getevents below still collects the events.
    if (spin_ns > 0 && min > 0 && in_flight_ > 0) {
        const int64_t until = Now() + spin_ns;
        while (!EventReady() && Now() < until) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
    // 1500000000 ns becomes 1 s and 500000000 ns. A negative timeout passes a null limit instead,
    // which waits without end.
    timespec limit{time_t(timeout_ns / 1000000000), long(timeout_ns % 1000000000)};
    long got = syscall(SYS_io_getevents, context_, long(min), long(events_.size()),
                       events_.data(), timeout_ns < 0 ? nullptr : &limit);
    if (got < 0)
        return -errno;
    for (long i = 0; i < got; ++i)
        done->push_back({unsigned(events_[size_t(i)].data), int64_t(events_[size_t(i)].res)});
    in_flight_ -= unsigned(got);
    return int(got);
}

}  // namespace qevhost
