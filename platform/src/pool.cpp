// Non-paged pool: one malloc per block (so the address sanitizer sees overruns exactly),
// lock-free per-tag accounting and a sharded registry of live blocks for the verifier.
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>

#include "platform/src/machine_impl.h"

namespace qev {

namespace {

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

void UpdateHighWater(std::atomic<int64_t>& high_water, int64_t value) {
    int64_t seen = high_water.load(std::memory_order_relaxed);
    while (value > seen &&
           !high_water.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

}  // namespace

PoolState::PoolState() = default;

PoolState::~PoolState() {
    ReleaseAll();
}

PoolState::Shard& PoolState::ShardOf(const void* block) {
    uint64_t key = uint64_t(reinterpret_cast<uintptr_t>(block)) >> 4;
    return shards_[(key * 0x9E3779B97F4A7C15ull) >> 58];
}

PoolState::TagSlot* PoolState::SlotFor(ULONG tag) {
    unsigned start = (tag * 2654435761u) >> 24;
    for (int probe = 0; probe < kTagSlots; ++probe) {
        TagSlot& slot = slots_[(start + probe) % kTagSlots];
        int state = slot.state.load(std::memory_order_acquire);
        if (state == 0) {
            if (slot.state.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) {
                slot.tag.store(tag, std::memory_order_relaxed);
                slot.state.store(2, std::memory_order_release);
                return &slot;
            }
        }
        while (state == 1) {
            state = slot.state.load(std::memory_order_acquire);
        }
        if (slot.tag.load(std::memory_order_relaxed) == tag) {
            return &slot;
        }
    }
    // More distinct tags than slots: such a program is not one this machine is built for.
    fprintf(stderr, "qev platform: more than %d pool tags in use\n", kTagSlots);
    abort();
}

const PoolState::TagSlot* PoolState::FindSlot(ULONG tag) const {
    unsigned start = (tag * 2654435761u) >> 24;
    for (int probe = 0; probe < kTagSlots; ++probe) {
        const TagSlot& slot = slots_[(start + probe) % kTagSlots];
        int state = slot.state.load(std::memory_order_acquire);
        if (state == 0) {
            return nullptr;
        }
        if (state == 2 && slot.tag.load(std::memory_order_relaxed) == tag) {
            return &slot;
        }
    }
    return nullptr;
}

void* PoolState::Allocate(size_t size, ULONG tag, void* caller, int skip_frames) {
    void* block = malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        return nullptr;
    }
    BlockInfo info;
    info.tag = tag;
    info.size = size;
    info.caller = caller;
    if (record_stacks) {
        void* frames[kStackDepth + 8];
        int got = backtrace(frames, kStackDepth + 8);
        int first = std::min(skip_frames, got);
        while (first < got && InPlatform(frames[first])) {
            ++first;
        }
        for (int i = first; i < got && info.frame_count < kStackDepth; ++i) {
            info.frames[info.frame_count++] = frames[i];
        }
    }
    {
        Shard& shard = ShardOf(block);
        std::lock_guard<std::mutex> lock(shard.mu);
        shard.live.emplace(block, std::move(info));
    }
    TagSlot* slot = SlotFor(tag);
    slot->live_blocks.fetch_add(1, std::memory_order_relaxed);
    int64_t bytes =
        slot->live_bytes.fetch_add(int64_t(size), std::memory_order_relaxed) + int64_t(size);
    UpdateHighWater(slot->high_water, bytes);
    slot->total.fetch_add(1, std::memory_order_relaxed);
    return block;
}

bool PoolState::Free(void* block, size_t size) {
    if (block == nullptr) {
        ReportViolation(Format("NdisFreeMemory: NULL freed (%zu bytes)", size));
        return false;
    }
    Shard& shard = ShardOf(block);
    BlockInfo info;
    std::string refusal;
    {
        std::lock_guard<std::mutex> lock(shard.mu);
        auto it = shard.live.find(block);
        if (it == shard.live.end()) {
            const Freed* previous = nullptr;
            for (const Freed& freed : shard.recent) {
                if (freed.block == block) {
                    previous = &freed;
                }
            }
            if (previous != nullptr) {
                refusal = Format(
                    "NdisFreeMemory: block %s freed twice (tag '%s', %zu bytes, allocated at %s)",
                    PointerText(block).c_str(), TagText(previous->tag).c_str(), previous->size,
                    SymbolText(previous->caller).c_str());
            } else {
                refusal = Format("NdisFreeMemory: %s was never allocated from the pool (%zu bytes)",
                                 PointerText(block).c_str(), size);
            }
        } else if (it->second.size != size) {
            refusal = Format(
                "NdisFreeMemory: block %s freed with length %zu, allocated with %zu (tag '%s', "
                "allocated at %s); not freed",
                PointerText(block).c_str(), size, it->second.size, TagText(it->second.tag).c_str(),
                Describe(it->second).c_str());
        } else {
            info = std::move(it->second);
            shard.live.erase(it);
            Freed& slot = shard.recent[shard.next_recent++ % std::size(shard.recent)];
            slot = Freed{block, info.tag, info.size, info.caller};
        }
    }
    if (!refusal.empty()) {
        ReportViolation(refusal);
        return false;
    }
    TagSlot* slot = SlotFor(info.tag);
    slot->live_blocks.fetch_sub(1, std::memory_order_relaxed);
    slot->live_bytes.fetch_sub(int64_t(info.size), std::memory_order_relaxed);

    std::string dpc = ActiveDpcIn(block, size);
    if (!dpc.empty()) {
        ReportViolation(Format("NdisFreeMemory: block %s (tag '%s', %zu bytes) holds %s",
                               PointerText(block).c_str(), TagText(info.tag).c_str(), size,
                               dpc.c_str()));
        // Kept until the machine goes away, so that the DPC still finds its object.
        std::lock_guard<std::mutex> lock(held_mu_);
        held_back_.push_back(block);
        return false;
    }
    free(block);
    return true;
}

std::vector<PoolTagStats> PoolState::Stats() const {
    std::vector<PoolTagStats> result;
    for (const TagSlot& slot : slots_) {
        if (slot.state.load(std::memory_order_acquire) != 2) {
            continue;
        }
        result.push_back(PoolTagStats{slot.tag.load(std::memory_order_relaxed),
                                      slot.live_blocks.load(std::memory_order_relaxed),
                                      slot.live_bytes.load(std::memory_order_relaxed),
                                      slot.high_water.load(std::memory_order_relaxed),
                                      slot.total.load(std::memory_order_relaxed)});
    }
    return result;
}

PoolTagStats PoolState::StatsOf(ULONG tag) const {
    const TagSlot* slot = FindSlot(tag);
    if (slot == nullptr) {
        return PoolTagStats{tag, 0, 0, 0, 0};
    }
    return PoolTagStats{tag, slot->live_blocks.load(std::memory_order_relaxed),
                        slot->live_bytes.load(std::memory_order_relaxed),
                        slot->high_water.load(std::memory_order_relaxed),
                        slot->total.load(std::memory_order_relaxed)};
}

int64_t PoolState::LiveBlocks() const {
    int64_t count = 0;
    for (const Shard& shard : shards_) {
        std::lock_guard<std::mutex> lock(shard.mu);
        count += int64_t(shard.live.size());
    }
    return count;
}

std::string PoolState::Describe(const BlockInfo& info) {
    if (!info.where.empty()) {
        return info.where;
    }
    std::string where;
    if (info.frame_count == 0) {
        return SymbolText(info.caller);
    }
    for (int i = 0; i < info.frame_count; ++i) {
        if (i > 0) {
            where += " <- ";
        }
        where += SymbolText(info.frames[i]);
    }
    return where;
}

std::vector<std::string> PoolState::LiveReport() const {
    std::vector<std::string> lines;
    for (const Shard& shard : shards_) {
        std::lock_guard<std::mutex> lock(shard.mu);
        for (const auto& [block, info] : shard.live) {
            lines.push_back(Format("tag '%s', %zu bytes at %s, allocated at %s",
                                   TagText(info.tag).c_str(), info.size, PointerText(block).c_str(),
                                   Describe(info).c_str()));
        }
    }
    return lines;
}

void PoolState::SymbolizeLive() {
    for (Shard& shard : shards_) {
        std::lock_guard<std::mutex> lock(shard.mu);
        for (auto& [block, info] : shard.live) {
            if (info.where.empty()) {
                info.where = Describe(info);
            }
        }
    }
}

void PoolState::ReleaseAll() {
    for (Shard& shard : shards_) {
        std::lock_guard<std::mutex> lock(shard.mu);
        for (auto& [block, info] : shard.live) {
            free(block);
        }
        shard.live.clear();
    }
    std::lock_guard<std::mutex> lock(held_mu_);
    for (void* block : held_back_) {
        free(block);
    }
    held_back_.clear();
}

namespace {

// Pool memory is taken and given back at DISPATCH_LEVEL at most.
void CheckPoolIrql(const char* service) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        ReportViolation(
            Format("%s at IRQL %d, above DISPATCH_LEVEL", service, int(KeGetCurrentIrql())));
    }
}

}  // namespace

void* PlatformAllocate(size_t size, ULONG tag, void* caller) {
    Machine::Impl& machine = CurrentImpl("pool allocation");
    CheckPoolIrql("pool allocation");
    if (machine.faults.ShouldFailAllocation(tag)) {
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

NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* VirtualAddress, UINT Length, ULONG Tag) {
    qev::Machine::Impl& machine = qev::CurrentImpl("NdisAllocateMemoryWithTag");
    qev::CheckPoolIrql("NdisAllocateMemoryWithTag");
    *VirtualAddress = nullptr;
    if (machine.faults.ShouldFailAllocation(Tag)) {
        return NDIS_STATUS_FAILURE;
    }
    void* block = machine.pool.Allocate(Length, Tag, __builtin_return_address(0), 1);
    if (block == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    *VirtualAddress = block;
    return NDIS_STATUS_SUCCESS;
}

VOID NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags) {
    (void)MemoryFlags;
    qev::Machine::Impl& machine = qev::CurrentImpl("NdisFreeMemory");
    qev::CheckPoolIrql("NdisFreeMemory");
    machine.pool.Free(VirtualAddress, Length);
}
