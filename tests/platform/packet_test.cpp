// Packets and their buffer chains, buffer mapping and the guarded copy.
#include <ndis.h>

#include "tests/platform/platform_fixture.h"

namespace qev::test {
namespace {

using PlatformPacketTest = PlatformTest;

// An MDL as a request brings it: locked, not yet mapped.
void DescribeTestBuffer(MDL* mdl, Bytes& data) {
    *mdl = MDL{};
    // The MDL borrows the storage of data, so data must outlive it and must not be resized. With
    // ByteOffset left at zero, the mapped address is expected to be data.data() itself.
    mdl->StartVa = data.data();
    mdl->ByteCount = ULONG(data.size());
    // Leaving out MDL_MAPPED_TO_SYSTEM_VA makes the first address request go through the mapping
    // service, which is where a fault can be injected.
    mdl->MdlFlags = MDL_PAGES_LOCKED;
}

struct CountCase {
    const char* name;
    std::vector<size_t> buffers;
    // Without a value the length is counted from the chain. A value wins even where it disagrees
    // with the chain: {60, 40} stated as 80 reports 80.
    std::optional<uint32_t> stated;
    UINT total;
};

class PlatformPacketCountTest : public PlatformTest,
                                public ::testing::WithParamInterface<CountCase> {};

TEST_P(PlatformPacketCountTest, QueryReportsTheStatedOrCountedLength) {
    const CountCase& c = GetParam();
    PacketSpec spec;
    for (size_t size : c.buffers) {
        spec.buffers.push_back(Bytes(size, 0x5A));
    }
    spec.stated_length = c.stated;
    Packet packet(spec);
    // The outputs start at 99 so that a query which leaves one unwritten shows up, even in the
    // Empty case, where zeros are expected.
    UINT physical = 99;
    UINT count = 99;
    UINT total = 99;
    PNDIS_BUFFER first = nullptr;
    NdisQueryPacket(packet.get(), &physical, &count, &first, &total);
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(count, c.buffers.size());
    // How many physical pieces a buffer takes depends on where its storage lies, so this is a
    // lower bound rather than an exact count.
    EXPECT_GE(physical, count == 0 ? 0u : 1u);
    UINT chained = 0;
    for (PNDIS_BUFFER buffer = first; buffer != nullptr; NdisGetNextBuffer(buffer, &buffer)) {
        PVOID address;
        UINT length;
        NdisQueryBuffer(buffer, &address, &length);
        EXPECT_EQ(static_cast<UCHAR*>(address)[0], 0x5A);
        chained += length;
    }
    // The chain is compared with the sum of the buffers, not with c.total, because a stated length
    // must not trim or extend it: StatedShorter reports 80 but still chains 60 + 40 = 100.
    EXPECT_EQ(size_t(chained), [&] {
        size_t sum = 0;
        for (size_t size : c.buffers) {
            sum += size;
        }
        return sum;
    }());
}

INSTANTIATE_TEST_SUITE_P(Chains, PlatformPacketCountTest,
                         ::testing::Values(CountCase{"One", {98}, std::nullopt, 98},
                                           CountCase{"Two", {60, 40}, std::nullopt, 100},
                                           CountCase{"StatedShorter", {60, 40}, 80u, 80},
                                           CountCase{"StatedLonger", {60, 40}, 120u, 120},
                                           CountCase{"Empty", {}, std::nullopt, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlatformPacketTest, CountsAreKeptAfterTheFirstQuery) {
    Packet packet(PacketSpec{{Bytes(60), Bytes(40)}, std::nullopt, -1, -1});
    UINT total = 0;
    NdisQueryPacket(packet.get(), nullptr, nullptr, nullptr, &total);
    ASSERT_EQ(total, 100u);
    // A recount would give 10 + 40 = 50, so the 100 expected below can come only from the first
    // query.
    packet.get()->Private.Head->ByteCount = 10;  // a later change of the chain is not recounted
    NdisQueryPacket(packet.get(), nullptr, nullptr, nullptr, &total);
    EXPECT_EQ(total, 100u);
    EXPECT_TRUE(packet.get()->Private.ValidCounts);
}

TEST_F(PlatformPacketTest, AnUnmappableBufferRaisesAFaultWhenMapped) {
    // The last field is the zero-based index of the buffer that cannot be mapped: the 20-byte
    // buffer maps normally, the 30-byte one raises.
    Packet packet(PacketSpec{{Bytes(20), Bytes(30)}, std::nullopt, -1, 1});
    PNDIS_BUFFER first;
    NdisQueryPacket(packet.get(), nullptr, nullptr, &first, nullptr);
    PVOID address = nullptr;
    UINT length = 0;
    NdisQueryBuffer(first, &address, &length);
    EXPECT_NE(address, nullptr);
    bool faulted = false;
    SEH_TRY {
        NdisQueryBuffer(first->Next, &address, &length);
    }
    SEH_EXCEPT {
        faulted = true;
    }
    EXPECT_TRUE(faulted);
    // The failed attempt must not leave the buffer marked as mapped, or a later caller would use
    // an address that was never set up.
    EXPECT_EQ(first->Next->MdlFlags, 0);
}

TEST_F(PlatformPacketTest, ACopyFromAFaultingBufferRaisesBeforeCopying) {
    Packet packet(PacketSpec{{Bytes(20, 1), Bytes(30, 2)}, std::nullopt, 1, -1});
    PNDIS_BUFFER first;
    NdisQueryPacket(packet.get(), nullptr, nullptr, &first, nullptr);
    UCHAR copy[30] = {};
    // This puts 1 into bytes 0 to 19 and leaves the zeros in 20 to 29. The second buffer holds 2,
    // so even a partial second copy would change copy[0] or copy[25].
    RtlCopyMemory(copy, MmGetSystemAddressForMdl(first), 20);
    EXPECT_EQ(copy[0], 1);
    bool faulted = false;
    SEH_TRY {
        RtlCopyMemory(copy, MmGetSystemAddressForMdl(first->Next), 30);
    }
    SEH_EXCEPT {
        faulted = true;
    }
    EXPECT_TRUE(faulted);
    EXPECT_EQ(copy[0], 1);  // nothing was copied
    EXPECT_EQ(copy[25], 0);
}

TEST_F(PlatformPacketTest, MappingARequestBufferCanBeMadeToFail) {
    Bytes data(16, 7);
    MDL mdl;
    DescribeTestBuffer(&mdl, data);
    // The fault is spent by one call: the first mapping returns null, and the second, on the same
    // untouched MDL, succeeds and sets the mapped flag.
    machine().Faults().FailNext(Service::MapLockedPages);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(&mdl, NormalPagePriority), nullptr);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(&mdl, NormalPagePriority), data.data());
    EXPECT_TRUE(mdl.MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
}

}  // namespace
}  // namespace qev::test
