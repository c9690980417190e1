// Memory descriptor lists, their mapping, and NDIS packets with their buffer chains.
#include "platform/src/machine_impl.h"

namespace qev {

namespace {

// Must stay a power of two: kPageSize - 1 masks out the offset inside a page and its complement
// gives the page base.
constexpr uintptr_t kPageSize = 4096;

// Guards the set and each change of the count, which IsUnmappable reads without it.
std::mutex g_unmappable_mu;
std::unordered_set<PMDL> g_unmappable;
// Mapping is on every read's path: with no unmappable buffer registered it takes no lock.
std::atomic<int> g_unmappable_count{0};

// Kept out of line so that the inlined IsUnmappable is only a load and a branch while the count is
// zero.
[[gnu::noinline]] bool IsRegisteredUnmappable(PMDL mdl) {
    std::lock_guard<std::mutex> lock(g_unmappable_mu);
    return g_unmappable.count(mdl) != 0;
}

// A nonzero count says only that some MDL is registered; the locked lookup decides about this one.
inline bool IsUnmappable(PMDL mdl) {
    return g_unmappable_count.load(std::memory_order_acquire) != 0 && IsRegisteredUnmappable(mdl);
}

// The mapping is the buffer's own address, not a second view, so mapping an MDL again yields the
// same pointer.
PVOID Map(PMDL mdl) {
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}

// Rounds the in-page offset plus the length up to whole pages. Two bytes at offset 4095 give (4095
// + 2 + 4095) / 4096 = 2, one byte there gives 1. Length zero needs its own exit, since an offset
// of 1 would otherwise count as one page.
UINT PagesSpanned(const void* start, ULONG length) {
    if (length == 0) {
        return 0;
    }
    uintptr_t offset = reinterpret_cast<uintptr_t>(start) & (kPageSize - 1);
    return UINT((offset + length + kPageSize - 1) / kPageSize);
}

}  // namespace

void RegisterUnmappable(PMDL mdl) {
    std::lock_guard<std::mutex> lock(g_unmappable_mu);
    // Only a new entry raises the count, so it equals the size of the set. Counting a duplicate
    // would keep it above zero after the last removal and send each mapping through the lock.
    if (g_unmappable.insert(mdl).second) {
        g_unmappable_count.fetch_add(1, std::memory_order_release);
    }
}

void UnregisterUnmappable(PMDL mdl) {
    std::lock_guard<std::mutex> lock(g_unmappable_mu);
    // An MDL that was not registered is ignored, which lets the Packet destructor call this for
    // each of its buffers.
    if (g_unmappable.erase(mdl) != 0) {
        g_unmappable_count.fetch_sub(1, std::memory_order_release);
    }
}

// Splits the address into page base and offset: 0x12345 becomes StartVa 0x12000 and ByteOffset
// 0x345. Next is left null for the caller to link.
void DescribeBuffer(PMDL mdl, void* data, ULONG length, USHORT flags) {
    uintptr_t address = reinterpret_cast<uintptr_t>(data);
    *mdl = MDL{};
    mdl->Size = CSHORT(sizeof(MDL));
    mdl->MdlFlags = CSHORT(flags);
    mdl->StartVa = reinterpret_cast<PVOID>(address & ~(kPageSize - 1));
    mdl->ByteOffset = ULONG(address & (kPageSize - 1));
    mdl->ByteCount = length;
    // Either flag tells users of the MDL that MappedSystemVa is already valid. With neither, it
    // stays null until Map fills it in.
    if (flags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
        mdl->MappedSystemVa = data;
    }
}

// ---------------------------------------------------------------------------------------------
// Packets

Packet::Packet(const PacketSpec& spec) : mdls_(spec.buffers.size()), data_(spec.buffers) {
    Machine::Current();
    for (size_t i = 0; i < data_.size(); ++i) {
        // An index that matches no buffer, such as -1, selects none.
        bool unmappable = int(i) == spec.unmappable_buffer;
        DescribeBuffer(&mdls_[i], data_[i].data(), ULONG(data_[i].size()),
                       unmappable ? 0 : MDL_SOURCE_IS_NONPAGED_POOL);
        if (unmappable) {
            RegisterUnmappable(&mdls_[i]);
        }
        if (int(i) == spec.faulting_buffer) {
            RegisterFaultingRange(data_[i].data(), data_[i].size());
        }
        // The vector got its full size in the initializer list, so the element addresses linked
        // and registered in this loop do not move.
        mdls_[i].Next = i + 1 < mdls_.size() ? &mdls_[i + 1] : nullptr;
    }
    packet_.Private.Head = mdls_.empty() ? nullptr : &mdls_.front();
    packet_.Private.Tail = mdls_.empty() ? nullptr : &mdls_.back();
    // The stated length is stored as given and not compared with the sum of the buffers, so a
    // packet can claim a total its chain does not hold. The buffer and page counts still come from
    // the MDLs.
    if (spec.stated_length) {
        UINT count = 0;
        UINT pages = 0;
        for (const MDL& mdl : mdls_) {
            ++count;
            pages += PagesSpanned(MmGetMdlVirtualAddress(const_cast<PMDL>(&mdl)), mdl.ByteCount);
        }
        packet_.Private.Count = count;
        packet_.Private.PhysicalCount = pages;
        packet_.Private.TotalLength = *spec.stated_length;
        packet_.Private.ValidCounts = TRUE;
    }
}

// The registrations are keyed by address and must go before the storage does; a later MDL at the
// same address would otherwise count as unmappable.
Packet::~Packet() {
    for (size_t i = 0; i < mdls_.size(); ++i) {
        UnregisterUnmappable(&mdls_[i]);
        UnregisterFaultingRange(data_[i].data());
    }
}

}  // namespace qev

ULONG NTAPI NDIS_BUFFER_TO_SPAN_PAGES(PNDIS_BUFFER Buffer) {
    return qev::PagesSpanned(MmGetMdlVirtualAddress(Buffer), MmGetMdlByteCount(Buffer));
}

PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                         MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                         ULONG BugCheckOnFailure, ULONG Priority) {
    (void)AccessMode;
    (void)CacheType;
    (void)Priority;
    qev::Machine::Impl& machine = qev::CurrentImpl("MmMapLockedPagesSpecifyCache");
    if (RequestedAddress != nullptr) {
        qev::ReportViolation("MmMapLockedPagesSpecifyCache: a requested address is not supported");
        return nullptr;
    }
    // The fault plan is asked only if ServiceMayFail agrees, and the unmappable set only if no
    // injected failure was chosen.
    if ((machine.ServiceMayFail(qev::Service::MapLockedPages) &&
         machine.faults.ShouldFail(qev::Service::MapLockedPages)) ||
        qev::IsUnmappable(MemoryDescriptorList)) {
        if (BugCheckOnFailure) {
            qev::ReportViolation(
                "MmMapLockedPagesSpecifyCache: mapping failed with BugCheckOnFailure set");
        }
        return nullptr;
    }
    return qev::Map(MemoryDescriptorList);
}

// This variant throws where the other returns null, and it does not consult the fault plan.
PVOID NTAPI MmMapLockedPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode) {
    (void)AccessMode;
    qev::CurrentImpl("MmMapLockedPages");
    if (qev::IsUnmappable(MemoryDescriptorList)) {
        throw qev::PlatformFault{"MmMapLockedPages: the buffer cannot be mapped"};
    }
    return qev::Map(MemoryDescriptorList);
}
