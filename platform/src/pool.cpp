// Non-paged pool: one malloc per block, with the pool's bookkeeping in a header in front of it
// and a guard behind it, counters per processor and tag, and per-processor lists of live blocks
// for the verifier's leak reports. Under AddressSanitizer the header and guard are poisoned
// while the block lives, so that the sanitizer sees overruns at the faulting access.
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>

#include "platform/src/asan_poison.h"
#include "platform/src/image/image_call.h"
#include "platform/src/machine_impl.h"

namespace qev {

namespace {

constexpr uint64_t kLiveMagic = 0x716576506F6F6C4Cull;   // "LlooPveq"
constexpr uint64_t kFreedMagic = 0x716576506F6F6C46ull;  // "FlooPveq"
constexpr size_t kGuard = 16;
constexpr uint8_t kGuardByte = 0xFD;
[[maybe_unused]] constexpr uint8_t kFreedByte = 0xDD;  // sanitizer builds poison instead
[[maybe_unused]] constexpr size_t kFreedMark = 64;     // bytes of a freed block marked so

// The part of the header that the sanitizer guards while the block lives (all but the links,
// which neighbours in the live list write).
constexpr size_t kLinks = 2 * sizeof(PoolHeader*);
void PoisonHeader(PoolHeader* header) {
    QEV_POISON(reinterpret_cast<uint8_t*>(header) + kLinks, sizeof(PoolHeader) - kLinks);
}
void UnpoisonHeader(PoolHeader* header) {
    QEV_UNPOISON(reinterpret_cast<uint8_t*>(header) + kLinks, sizeof(PoolHeader) - kLinks);
}

uint8_t* BodyOf(PoolHeader* header) {
    return reinterpret_cast<uint8_t*>(header + 1);
}

// The first guard byte that the block's user wrote over, or -1.
int OverrunAt(PoolHeader* header) {
    const uint8_t* guard = BodyOf(header) + header->size;
    static const uint8_t kIntact[kGuard] = {kGuardByte, kGuardByte, kGuardByte, kGuardByte,
                                            kGuardByte, kGuardByte, kGuardByte, kGuardByte,
                                            kGuardByte, kGuardByte, kGuardByte, kGuardByte,
                                            kGuardByte, kGuardByte, kGuardByte, kGuardByte};
    if (memcmp(guard, kIntact, kGuard) == 0) [[likely]] {
        return -1;
    }
    for (size_t i = 0; i < kGuard; ++i) {
        if (guard[i] != kGuardByte) {
            return int(i);
        }
    }
    return -1;
}

// Fetches up to a few pages of [start, start + bytes) for writing, a line at a time.
[[maybe_unused]] void PrefetchForWrite(const void* start, size_t bytes) {
    constexpr size_t kLine = 64;
    constexpr size_t kMostBytes = 4096;
    const auto* line = static_cast<const uint8_t*>(start);
    const auto* end = line + std::min(bytes, kMostBytes);
    for (; line < end; line += kLine) {
        __builtin_prefetch(line, 1);
    }
}

void ReleaseHeader(PoolHeader* header) {
    QEV_UNPOISON(header, sizeof(PoolHeader));
    QEV_UNPOISON(header, sizeof(PoolHeader) + header->size + kGuard);
    delete header->where;
    free(header);
}

// Whether a code address lies in this library, whose frames say nothing about the caller.
bool InPlatform(void* address) {
    static void* own_base = [] {
        Dl_info info{};
        dladdr(reinterpret_cast<void*>(&InPlatform), &info);
        return info.dli_fbase;
    }();
    Dl_info info{};
    return dladdr(address, &info) != 0 && info.dli_fbase == own_base;
}

}  // namespace

PoolState::PoolState() : shards_(std::make_unique<Shard[]>(kShards)) {}

PoolState::~PoolState() {
    ReleaseAll();
}

int PoolState::SlotFor(ULONG tag) {
    unsigned start = (tag * 2654435761u) >> 24;
    for (int probe = 0; probe < kTagSlots; ++probe) {
        int index = int((start + probe) % kTagSlots);
        TagSlot& slot = slots_[index];
        int state = slot.state.load(std::memory_order_acquire);
        if (state == 0) {
            if (slot.state.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) {
                slot.tag.store(tag, std::memory_order_relaxed);
                slot.state.store(2, std::memory_order_release);
                return index;
            }
        }
        while (state == 1) {
            state = slot.state.load(std::memory_order_acquire);
        }
        if (slot.tag.load(std::memory_order_relaxed) == tag) {
            return index;
        }
    }
    // More distinct tags than slots: such a program is not one this machine is built for.
    fprintf(stderr, "qev platform: more than %d pool tags in use\n", kTagSlots);
    abort();
}

int PoolState::FindSlot(ULONG tag) const {
    unsigned start = (tag * 2654435761u) >> 24;
    for (int probe = 0; probe < kTagSlots; ++probe) {
        int index = int((start + probe) % kTagSlots);
        const TagSlot& slot = slots_[index];
        int state = slot.state.load(std::memory_order_acquire);
        if (state == 0) {
            return -1;
        }
        if (state == 2 && slot.tag.load(std::memory_order_relaxed) == tag) {
            return index;
        }
    }
    return -1;
}

void* PoolState::Allocate(size_t size, ULONG tag, void* caller, int skip_frames) {
    void* frames[kStackDepth];
    int frame_count = 0;
    bool from_image = false;
#if QEV_IMAGE_HOST
    // Asked by a loaded image: its own frames say where, which the host's unwinder cannot walk.
    if (const uintptr_t image_caller = image::ImageCaller(); image_caller != 0) [[unlikely]] {
        from_image = true;
        caller = reinterpret_cast<void*>(image_caller);
        if (record_stacks) {
            uintptr_t raw[kStackDepth];
            frame_count = image::ImageCallerFrames(raw, kStackDepth);
            for (int i = 0; i < frame_count; ++i) {
                frames[i] = reinterpret_cast<void*>(raw[i]);
            }
        }
    }
#endif
    if (record_stacks && !from_image) {
        void* raw[kStackDepth + 8];
        int got = backtrace(raw, kStackDepth + 8);
        int first = std::min(skip_frames, got);
        while (first < got && InPlatform(raw[first])) {
            ++first;
        }
        for (int i = first; i < got && frame_count < kStackDepth; ++i) {
            frames[frame_count++] = raw[i];
        }
    }
    const int tag_slot = SlotFor(tag);
    const unsigned shard_index = ThreadShard();
    Shard& shard = shards_[shard_index];
    PoolHeader* header = nullptr;
    std::unique_lock<SpinMutex> lock(shard.mu);
    AddLocked(shard.allocations, 1);
#ifndef QEV_ASAN
    for (size_t i = shard.cached_count; i > 0; --i) {
        if (shard.cached_size[i - 1] == size) {
            header = shard.cached[i - 1];
            --shard.cached_count;
            shard.cached[i - 1] = shard.cached[shard.cached_count];
            shard.cached_size[i - 1] = shard.cached_size[shard.cached_count];
            break;
        }
    }
#endif
    if (header == nullptr) {
        // A block from the heap: taken without the lock, which is taken again to list it.
        lock.unlock();
        header = static_cast<PoolHeader*>(malloc(sizeof(PoolHeader) + size + kGuard));
        if (header == nullptr) {
            return nullptr;
        }
        lock.lock();
    }
    header->magic = kLiveMagic;
    header->tag = tag;
    header->shard = shard_index;
    header->size = size;
    header->caller = caller;
    header->frame_count = frame_count;
    for (int i = 0; i < frame_count; ++i) {
        header->frames[i] = frames[i];
    }
    header->tag_slot = tag_slot;
    header->where = nullptr;
    memset(BodyOf(header) + size, kGuardByte, kGuard);
    header->prev = nullptr;
    header->next = shard.live;
    if (shard.live != nullptr) {
        shard.live->prev = header;
    }
    shard.live = header;
    ++shard.live_count;
    TagCounters& counters = shard.counters[tag_slot];
    AddLocked(counters.live_blocks, 1);
    int64_t bytes = AddLocked(counters.live_bytes, int64_t(size));
    if (bytes > counters.high_water.load(std::memory_order_relaxed)) {
        counters.high_water.store(bytes, std::memory_order_relaxed);
    }
    AddLocked(counters.total, 1);
    PoisonHeader(header);
    QEV_POISON(BodyOf(header) + size, kGuard);
    return BodyOf(header);
}

bool PoolState::Free(void* block, size_t size) {
    if (block == nullptr) {
        ReportViolation(Format("NdisFreeMemory: NULL freed (%zu bytes)", size));
        return false;
    }
    auto* header = reinterpret_cast<PoolHeader*>(static_cast<uint8_t*>(block)) - 1;
    bool ours = reinterpret_cast<uintptr_t>(block) % alignof(PoolHeader) == 0;
#ifdef QEV_ASAN
    // Memory the pool never gave out is not read around where the sanitizer guards it: only a
    // heap chunk that starts at the header can be a pool block.
    if (ours) {
        void* begin = nullptr;
        size_t region = 0;
        const char* kind = __asan_locate_address(header, nullptr, 0, &begin, &region);
        ours = kind != nullptr && strcmp(kind, "heap") == 0 && begin == header;
    }
#endif
    if (ours) {
        UnpoisonHeader(header);
        ours = header->magic == kLiveMagic || header->magic == kFreedMagic;
        if (!ours) {
            PoisonHeader(header);
        }
    }
    if (!ours) {
        ReportViolation(Format("NdisFreeMemory: %s was never allocated from the pool (%zu bytes)",
                               PointerText(block).c_str(), size));
        return false;
    }
    if (header->magic == kFreedMagic) {
        std::string message =
            Format("NdisFreeMemory: block %s freed twice (tag '%s', %zu bytes, allocated at %s)",
                   PointerText(block).c_str(), TagText(header->tag).c_str(), header->size,
                   Describe(*header).c_str());
        PoisonHeader(header);
        ReportViolation(message);
        return false;
    }
    if (header->size != size) {
        std::string message = Format(
            "NdisFreeMemory: block %s freed with length %zu, allocated with %zu (tag '%s', "
            "allocated at %s); not freed",
            PointerText(block).c_str(), size, header->size, TagText(header->tag).c_str(),
            Describe(*header).c_str());
        PoisonHeader(header);
        ReportViolation(message);
        return false;
    }
    QEV_UNPOISON(BodyOf(header) + size, kGuard);
    int overrun = OverrunAt(header);
    if (overrun >= 0) {
        ReportViolation(Format(
            "NdisFreeMemory: block %s (tag '%s', %zu bytes, allocated at %s) was written past its "
            "end (%d bytes in)",
            PointerText(block).c_str(), TagText(header->tag).c_str(), size,
            Describe(*header).c_str(), overrun));
    }
    // A block that holds a DPC still queued or running is kept until the machine goes away, so
    // that the DPC still finds its object; any other is held a while, marked freed, so that a
    // second free is recognised.
    std::string dpc = AnyDpcActive() ? ActiveDpcIn(block, size) : std::string();
    const int tag_slot = header->tag_slot;
    const ULONG tag = header->tag;
    [[maybe_unused]] const bool pinned = header->where != nullptr;
    header->magic = kFreedMagic;
#ifndef QEV_ASAN
    if (dpc.empty()) {
        // The first bytes are marked freed; with a constant length the fill is a few stores,
        // not a call.
        if (size >= kFreedMark) [[likely]] {
            memset(block, kFreedByte, kFreedMark);
        } else {
            memset(block, kFreedByte, size);
        }
    }
#endif
    Shard& shard = shards_[header->shard];
    PoolHeader* oldest = nullptr;
    [[maybe_unused]] PoolHeader* next_served = nullptr;
    [[maybe_unused]] size_t next_served_bytes = 0;
    {
        std::lock_guard<SpinMutex> lock(shard.mu);
        if (header->prev != nullptr) {
            header->prev->next = header->next;
        } else {
            shard.live = header->next;
        }
        if (header->next != nullptr) {
            header->next->prev = header->prev;
        }
        --shard.live_count;
        TagCounters& counters = shard.counters[tag_slot];
        AddLocked(counters.live_blocks, -1);
        AddLocked(counters.live_bytes, -int64_t(size));
        if (dpc.empty()) {
            QEV_POISON(header, sizeof(PoolHeader) + size + kGuard);
            const size_t place = shard.next_recent;
            oldest = shard.recent[place];
            [[maybe_unused]] const size_t oldest_size = shard.recent_size[place];
            [[maybe_unused]] const bool oldest_pinned = shard.recent_pinned[place];
            shard.recent[place] = header;
            shard.recent_size[place] = size;
            shard.recent_pinned[place] = pinned;
            shard.next_recent = (place + 1) % kRecentFrees;
#ifndef QEV_ASAN
            // Past the ring a second free is no longer told apart anyway: the block may serve
            // the next allocation of its size.
            if (oldest != nullptr && !oldest_pinned && shard.cached_count < kCached) {
                shard.cached[shard.cached_count] = oldest;
                shard.cached_size[shard.cached_count++] = oldest_size;
                next_served = oldest;
                next_served_bytes = sizeof(PoolHeader) + oldest_size + kGuard;
                oldest = nullptr;
            }
#endif
        }
    }
    if (!dpc.empty()) {
        ReportViolation(Format("NdisFreeMemory: block %s (tag '%s', %zu bytes) holds %s",
                               PointerText(block).c_str(), TagText(tag).c_str(), size,
                               dpc.c_str()));
        std::lock_guard<std::mutex> lock(held_mu_);
        held_back_.push_back(header);
        return false;
    }
#ifndef QEV_ASAN
    // The block leaving the freed ring is the one the next allocation of its size takes, long
    // out of the cache by now: its lines are fetched while the caller's work goes on.
    if (next_served != nullptr) {
        PrefetchForWrite(next_served, next_served_bytes);
    }
#endif
    if (oldest != nullptr) {
        ReleaseHeader(oldest);
    }
    return true;
}

PoolTagStats PoolState::Sum(int slot, ULONG tag) const {
    // The high water is each processor's own peak added up: exact on one processor, an upper
    // bound when several allocate the tag at once.
    PoolTagStats stats{tag, 0, 0, 0, 0};
    for (unsigned i = 0; i < kShards; ++i) {
        const TagCounters& counters = shards_[i].counters[slot];
        stats.live_blocks += counters.live_blocks.load(std::memory_order_relaxed);
        stats.live_bytes += counters.live_bytes.load(std::memory_order_relaxed);
        stats.high_water_bytes += counters.high_water.load(std::memory_order_relaxed);
        stats.total_allocations += counters.total.load(std::memory_order_relaxed);
    }
    return stats;
}

std::vector<PoolTagStats> PoolState::Stats() const {
    std::vector<PoolTagStats> result;
    for (int i = 0; i < kTagSlots; ++i) {
        if (slots_[i].state.load(std::memory_order_acquire) != 2) {
            continue;
        }
        result.push_back(Sum(i, slots_[i].tag.load(std::memory_order_relaxed)));
    }
    return result;
}

PoolTagStats PoolState::StatsOf(ULONG tag) const {
    int slot = FindSlot(tag);
    if (slot < 0) {
        return PoolTagStats{tag, 0, 0, 0, 0};
    }
    return Sum(slot, tag);
}

uint64_t PoolState::Allocations() const {
    uint64_t count = 0;
    for (unsigned i = 0; i < kShards; ++i) {
        count += shards_[i].allocations.load(std::memory_order_relaxed);
    }
    return count;
}

int64_t PoolState::LiveBlocks() const {
    int64_t count = 0;
    for (unsigned i = 0; i < kShards; ++i) {
        std::lock_guard<SpinMutex> lock(shards_[i].mu);
        count += shards_[i].live_count;
    }
    return count;
}

std::string PoolState::Describe(const PoolHeader& header) {
    if (header.where != nullptr) {
        return *header.where;
    }
    std::string where;
    if (header.frame_count == 0) {
        return SymbolText(header.caller);
    }
    for (int i = 0; i < header.frame_count; ++i) {
        if (i > 0) {
            where += " <- ";
        }
        where += SymbolText(header.frames[i]);
    }
    return where;
}

// The live lists are walked with their headers unpoisoned for the while.
std::vector<std::string> PoolState::LiveReport() const {
    std::vector<std::string> lines;
    for (unsigned i = 0; i < kShards; ++i) {
        std::lock_guard<SpinMutex> lock(shards_[i].mu);
        for (PoolHeader* header = shards_[i].live; header != nullptr;) {
            UnpoisonHeader(header);
            lines.push_back(Format("tag '%s', %zu bytes at %s, allocated at %s",
                                   TagText(header->tag).c_str(), header->size,
                                   PointerText(BodyOf(header)).c_str(), Describe(*header).c_str()));
            PoolHeader* next = header->next;
            PoisonHeader(header);
            header = next;
        }
    }
    return lines;
}

void PoolState::SymbolizeLive() {
    for (unsigned i = 0; i < kShards; ++i) {
        std::lock_guard<SpinMutex> lock(shards_[i].mu);
        for (PoolHeader* header = shards_[i].live; header != nullptr;) {
            UnpoisonHeader(header);
            if (header->where == nullptr) {
                header->where = new std::string(Describe(*header));
            }
            PoolHeader* next = header->next;
            PoisonHeader(header);
            header = next;
        }
    }
}

void PoolState::ReleaseAll() {
    for (unsigned i = 0; i < kShards; ++i) {
        Shard& shard = shards_[i];
        std::lock_guard<SpinMutex> lock(shard.mu);
        for (PoolHeader* header = shard.live; header != nullptr;) {
            UnpoisonHeader(header);
            PoolHeader* next = header->next;
            ReleaseHeader(header);
            header = next;
        }
        shard.live = nullptr;
        shard.live_count = 0;
        for (size_t c = 0; c < shard.cached_count; ++c) {
            ReleaseHeader(shard.cached[c]);
        }
        shard.cached_count = 0;
        for (PoolHeader*& header : shard.recent) {
            if (header != nullptr) {
                ReleaseHeader(header);
                header = nullptr;
            }
        }
    }
    std::lock_guard<std::mutex> lock(held_mu_);
    for (PoolHeader* header : held_back_) {
        ReleaseHeader(header);
    }
    held_back_.clear();
}

namespace {

[[gnu::noinline, gnu::cold]] void ReportPoolIrql(const char* service) {
    ReportViolation(
        Format("%s at IRQL %d, above DISPATCH_LEVEL", service, int(qev::CurrentIrql())));
}

// Pool memory is taken and given back at DISPATCH_LEVEL at most. Asked on every allocation and
// free: the look is inline, the report out of line.
inline void CheckPoolIrql(const char* service) {
    if (qev::CurrentIrql() > DISPATCH_LEVEL) [[unlikely]] {
        ReportPoolIrql(service);
    }
}

}  // namespace

void* PlatformAllocate(size_t size, ULONG tag, void* caller) {
    Machine::Impl& machine = CurrentImpl("pool allocation");
    CheckPoolIrql("pool allocation");
    if (machine.AllocationMayFail() && machine.faults.ShouldFailAllocation(tag)) {
        return nullptr;
    }
    return machine.pool.Allocate(size, tag, caller, 2);
}

void PlatformFree(void* block, size_t size) {
    Machine::Impl& machine = CurrentImpl("pool free");
    CheckPoolIrql("pool free");
    machine.pool.Free(block, size);
}

}  // namespace qev

// On every frame's path: what it calls in this library is compiled into it, without calls.
[[gnu::flatten]] NDIS_STATUS NTAPI NdisAllocateMemoryWithTag(PVOID* VirtualAddress, UINT Length,
                                                             ULONG Tag) {
    qev::Machine::Impl& machine = qev::CurrentImpl("NdisAllocateMemoryWithTag");
    qev::CheckPoolIrql("NdisAllocateMemoryWithTag");
    *VirtualAddress = nullptr;
    if (machine.AllocationMayFail() && machine.faults.ShouldFailAllocation(Tag)) {
        return NDIS_STATUS_FAILURE;
    }
    void* block = machine.pool.Allocate(Length, Tag, __builtin_return_address(0), 1);
    if (block == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    *VirtualAddress = block;
    return NDIS_STATUS_SUCCESS;
}

// On every frame's path: what it calls in this library is compiled into it, without calls.
[[gnu::flatten]] VOID NTAPI NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags) {
    (void)MemoryFlags;
    qev::Machine::Impl& machine = qev::CurrentImpl("NdisFreeMemory");
    qev::CheckPoolIrql("NdisFreeMemory");
    machine.pool.Free(VirtualAddress, Length);
}
