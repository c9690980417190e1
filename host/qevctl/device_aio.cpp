/*
 * Runs reads and writes on a fixed set of page-aligned buffers through the raw Linux AIO system
 * calls. Setup has to succeed before anything is submitted. A slot's index travels in its control
 * block as aio_data and comes back in the completion event, which is how Wait names the slot.
 * in_flight_ grows by what the kernel accepted and shrinks by what Wait took, and WaitAll relies
 * on it to know when to stop.
 */
#include "host/qevctl/device_aio.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qevhost {

AioSlots::AioSlots(int fd, unsigned depth, size_t size) : size_(size), slots_(depth) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    for (unsigned i = 0; i < depth; ++i) {
        // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up:
        // with 4096-byte pages, 1514 becomes 4096 and 4097 becomes 8192.
        slots_[i].buffer.reset(
            static_cast<uint8_t*>(std::aligned_alloc(page, (size + page - 1) / page * page)));
        if (!slots_[i].buffer)
            throw std::bad_alloc();
        slots_[i].control.aio_fildes = uint32_t(fd);
        slots_[i].control.aio_data = i;
    }
    events_.resize(depth);
}

void AioSlots::FreeBuffer::operator()(uint8_t* buffer) const { std::free(buffer); }

AioSlots::~AioSlots() {
    // Zero means that Setup did not succeed. The context goes before the members do, so the
    // buffers are still there while the kernel finishes with them.
    if (context_ != 0)
        syscall(SYS_io_destroy, context_);
}

int AioSlots::Setup() {
    if (syscall(SYS_io_setup, unsigned(slots_.size()), &context_) != 0) {
        context_ = 0;
        return errno;
    }
    return 0;
}

int AioSlots::SubmitReads(const unsigned* slots, unsigned count) {
    return Submit(slots, nullptr, count);
}

int AioSlots::SubmitWrites(const unsigned* slots, const size_t* lengths, unsigned count) {
    return Submit(slots, lengths, count);
}

// Null lengths mean reads. Slots go to the kernel in batches of up to 64, so 100 slots take calls
// of 64 and 36. If the kernel accepts 40 of the first 64, the loop ends and 40 is returned; the
// caller still has the rest to submit.
int AioSlots::Submit(const unsigned* slots, const size_t* lengths, unsigned count) {
    constexpr unsigned kMost = 64;
    iocb* controls[kMost];
    unsigned taken = 0;
    while (taken < count) {
        unsigned batch = 0;
        for (; batch < kMost && taken + batch < count; ++batch) {
            const unsigned i = taken + batch;
            Slot& slot = slots_[slots[i]];
            slot.control.aio_lio_opcode = lengths ? IOCB_CMD_PWRITE : IOCB_CMD_PREAD;
            slot.control.aio_buf = reinterpret_cast<uint64_t>(slot.buffer.get());
            slot.control.aio_nbytes = lengths ? lengths[i] : size_;
            // A stream: the offset means nothing, but must lie inside the file's size.
            slot.control.aio_offset = 0;
            controls[batch] = &slot.control;
        }
        long got = syscall(SYS_io_submit, context_, long(batch), controls);
        if (got < 0) {
            // An error after an accepted batch is not reported, since the caller must learn how
            // many slots are in flight.
            if (taken == 0)
                return -errno;
            break;
        }
        in_flight_ += unsigned(got);
        taken += unsigned(got);
        if (unsigned(got) < batch)
            break;
    }
    return int(taken);
}

int AioSlots::Wait(unsigned min, int64_t timeout_ns, std::vector<Done>* done) {
    done->clear();
    // 1500000000 ns becomes 1 s and 500000000 ns; a negative timeout leaves this unused and passes
    // null.
    timespec limit{time_t(timeout_ns / 1000000000), long(timeout_ns % 1000000000)};
    long got = syscall(SYS_io_getevents, context_, long(min), long(events_.size()), events_.data(),
                       timeout_ns < 0 ? nullptr : &limit);
    if (got < 0)
        return -errno;
    for (long i = 0; i < got; ++i)
        done->push_back({unsigned(events_[size_t(i)].data), int64_t(events_[size_t(i)].res)});
    in_flight_ -= unsigned(got);
    return int(got);
}

bool AioSlots::AnyDone() const {
    // The head of the completion ring the kernel maps at the context's address.
    struct Ring {
        unsigned id, nr, head, tail, magic;
    };
    constexpr unsigned kRingMagic = 0xa10a10a1;
    const auto* ring = reinterpret_cast<const volatile Ring*>(context_);
    // Without a ring of the known layout, true sends the caller to Wait, which asks the kernel.
    if (ring == nullptr || ring->magic != kRingMagic)
        return true;
    return ring->head != ring->tail;
}

void AioSlots::WaitAll(int64_t timeout_ns, std::vector<Done>* done) {
    std::vector<Done> some;
    done->clear();
    while (in_flight_ > 0) {
        // May return fewer than asked when the time runs out, so the loop waits again for the rest
        // with a fresh timeout. A signal is retried; a wait that yields nothing, or another error,
        // ends it with in_flight_ above zero.
        int got = Wait(in_flight_, timeout_ns, &some);
        if (got == -EINTR)
            continue;
        if (got <= 0)
            break;
        done->insert(done->end(), some.begin(), some.end());
    }
}

}  // namespace qevhost
