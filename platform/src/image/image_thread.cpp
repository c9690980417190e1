/*
 * Provides the memory a thread needs to run the image, a guarded stack and an alternate signal
 * stack, and passes reports to a sink. The stack size and the sink are process-wide atomics that
 * may be set at any time; a new size affects only stacks mapped afterwards. Each Map function has
 * an Unmap counterpart that takes its result, and the signal stack's pair must run on the same
 * thread.
 */
#include "platform/src/image/image_thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/src/image/image_call.h"
#include "platform/src/machine_impl.h"

namespace qev::image {

namespace {

constexpr size_t kDefaultStackSize = 24 * 1024;
// Beneath the stack: wide enough that no frame of the image (at most a few KiB, or it would
// probe) steps over it.
constexpr size_t kGuardSize = 64 * 1024;
constexpr size_t kAltStackSize = 64 * 1024;

std::atomic<size_t> g_stack_size{kDefaultStackSize};
std::atomic<ImageReportSink> g_sink{nullptr};

void DefaultSink(const std::string& report) {
    Machine* machine = g_machine.load(std::memory_order_acquire);
    if (machine != nullptr) {
        machine->Violation(report);
    } else {
        fprintf(stderr, "qev image: %s\n", report.c_str());
    }
}

}  // namespace

GuardedStack MapImageStack() {
    // Rounds up to whole pages: if kImagePage is 4096, a size of 25000 becomes 28672. The guard
    // comes on top of this.
    const size_t size =
        (g_stack_size.load(std::memory_order_relaxed) + kImagePage - 1) / kImagePage * kImagePage;
    const size_t mapping = kGuardSize + size;
    void* stack = mmap(nullptr, mapping, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (stack == MAP_FAILED) {
        fprintf(stderr, "qev image: no image stack can be mapped (%s)\n", strerror(errno));
        abort();
    }
    // Stacks grow down, so the guard takes the lowest part of the mapping, and running past
    // stack_low faults instead of overwriting other memory.
    mprotect(stack, kGuardSize, PROT_NONE);
    GuardedStack result;
    result.mapping = stack;
    result.bytes = mapping;
    result.guard_low = reinterpret_cast<uintptr_t>(stack);
    result.stack_low = result.guard_low + kGuardSize;
    result.stack_high = result.guard_low + mapping;
    return result;
}

void UnmapImageStack(const GuardedStack& stack) {
    if (stack.mapping != nullptr) {
        munmap(stack.mapping, stack.bytes);
    }
}

// Null means either that the thread already has an alternate stack, which is kept, or that none
// could be set up. UnmapSignalStack accepts null, so callers need not tell these apart.
void* MapSignalStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
        return nullptr;
    }
    void* alt =
        mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (alt == MAP_FAILED) {
        return nullptr;
    }
    stack_t mine{};
    mine.ss_sp = alt;
    mine.ss_size = kAltStackSize;
    if (sigaltstack(&mine, nullptr) != 0) {
        munmap(alt, kAltStackSize);
        return nullptr;
    }
    return alt;
}

void UnmapSignalStack(void* alt) {
    if (alt == nullptr) {
        return;
    }
    stack_t current{};
    // The stack is switched off before it is unmapped, or a later signal would be delivered on
    // memory that is gone. If another one has been set since, that one stays in force.
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == alt) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    }
    munmap(alt, kAltStackSize);
}

// `high` is one past the last byte. On false neither output is written.
bool ThreadStackRange(uintptr_t* low, uintptr_t* high) {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return false;
    }
    void* base = nullptr;
    size_t size = 0;
    const bool known = pthread_attr_getstack(&attributes, &base, &size) == 0;
    if (known) {
        *low = reinterpret_cast<uintptr_t>(base);
        *high = *low + size;
    }
    pthread_attr_destroy(&attributes);
    return known;
}

void SendImageReport(const std::string& report) {
    ImageReportSink sink = g_sink.load(std::memory_order_acquire);
    (sink != nullptr ? sink : DefaultSink)(report);
}

void SetImageReportSink(ImageReportSink sink) {
    // The release store pairs with the acquire load in SendImageReport; a null sink brings
    // DefaultSink back.
    g_sink.store(sink, std::memory_order_release);
}

void SetImageStackSize(size_t bytes) {
    g_stack_size.store(bytes, std::memory_order_relaxed);
}

size_t ImageStackSize() {
    return g_stack_size.load(std::memory_order_relaxed);
}

}  // namespace qev::image
