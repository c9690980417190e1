// Pool accounting, allocation faults and the verifier's checks on frees.
#include <ndis.h>

#include <string>
#include <vector>

#include "tests/platform/platform_fixture.h"

namespace qev::test {
namespace {

constexpr ULONG kTagA = Tag("TstA");
constexpr ULONG kTagB = Tag("TstB");

void* Allocate(UINT length, ULONG tag) {
    // A non-null start value proves that a failed allocation clears the pointer itself. The check
    // below then ties the pointer to the status in both directions.
    PVOID block = reinterpret_cast<PVOID>(1);
    NDIS_STATUS status = NdisAllocateMemoryWithTag(&block, length, tag);
    EXPECT_EQ(status == NDIS_STATUS_SUCCESS, block != nullptr);
    return block;
}

using PlatformPoolTest = PlatformTest;

TEST_F(PlatformPoolTest, AccountsLiveBytesAndHighWaterPerTag) {
    void* a1 = Allocate(100, kTagA);
    void* a2 = Allocate(200, kTagA);
    void* b1 = Allocate(50, kTagB);
    NdisFreeMemory(a2, 200, 0);
    // The tag goes 100, 300, 100, 250 bytes through these calls, so the high-water mark stays at
    // the 300 reached before the free.
    void* a3 = Allocate(150, kTagA);

    PoolTagStats a = machine().PoolOf(kTagA);
    EXPECT_EQ(a.live_blocks, 2);
    EXPECT_EQ(a.live_bytes, 250);
    EXPECT_EQ(a.high_water_bytes, 300);
    EXPECT_EQ(a.total_allocations, 3u);
    PoolTagStats b = machine().PoolOf(kTagB);
    EXPECT_EQ(b.live_blocks, 1);
    EXPECT_EQ(b.live_bytes, 50);
    EXPECT_EQ(b.high_water_bytes, 50);
    EXPECT_EQ(machine().LiveBlocks(), 3);

    NdisFreeMemory(a1, 100, 0);
    NdisFreeMemory(a3, 150, 0);
    NdisFreeMemory(b1, 50, 0);
    // The statistics are a snapshot held by value, so they have to be fetched again to see the
    // frees.
    a = machine().PoolOf(kTagA);
    EXPECT_EQ(a.live_blocks, 0);
    EXPECT_EQ(a.live_bytes, 0);
    EXPECT_EQ(a.high_water_bytes, 300);
    EXPECT_EQ(machine().LiveBlocks(), 0);
    // Asking about an unused tag must answer zeros without creating an entry for it. The size
    // check that follows relies on this: it expects just the two tags that allocated.
    EXPECT_EQ(machine().PoolOf(Tag("None")).total_allocations, 0u);
    auto all = machine().Pool();
    EXPECT_EQ(all.size(), 2u);
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
}

TEST_F(PlatformPoolTest, AccountingHoldsUnderConcurrentUse) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < kRounds; ++i) {
                void* block = Allocate(UINT(16 + t), kTagA);
                memset(block, t, 16 + t);
                NdisFreeMemory(block, UINT(16 + t), 0);
            }
        });
    }
    // The threads must be joined before the figures are read, and before the vector is destroyed,
    // since destroying a joinable std::thread ends the process.
    for (auto& thread : threads) {
        thread.join();
    }
    PoolTagStats a = machine().PoolOf(kTagA);
    EXPECT_EQ(a.live_blocks, 0);
    EXPECT_EQ(a.live_bytes, 0);
    EXPECT_EQ(a.total_allocations, uint64_t(kThreads * kRounds));
    // A thread holds one block at a time, of 16 to 19 bytes. The peak therefore lies between a
    // single smallest block and all four at once, 16 + 17 + 18 + 19 = 70.
    EXPECT_GE(a.high_water_bytes, 16);
    EXPECT_LE(a.high_water_bytes, 16 + 17 + 18 + 19);
}

struct NthCase {
    // Counted from one, starting when the fault is set. Zero matches no allocation, so NthCase{0,
    // 4} expects all four to succeed.
    uint64_t nth;
    int allocations;
};

class PlatformPoolNthTest : public PlatformTest, public ::testing::WithParamInterface<NthCase> {};

TEST_P(PlatformPoolNthTest, FailsExactlyTheNthAllocation) {
    const NthCase& c = GetParam();
    machine().Faults().FailAllocation(c.nth);
    std::vector<void*> blocks;
    for (int i = 1; i <= c.allocations; ++i) {
        PVOID block = reinterpret_cast<PVOID>(1);
        NDIS_STATUS status = NdisAllocateMemoryWithTag(&block, 8, kTagA);
        if (uint64_t(i) == c.nth) {
            EXPECT_EQ(status, NDIS_STATUS_FAILURE) << "allocation " << i;
            EXPECT_EQ(block, nullptr);
        } else {
            ASSERT_EQ(status, NDIS_STATUS_SUCCESS) << "allocation " << i;
            blocks.push_back(block);
        }
    }
    for (void* block : blocks) {
        NdisFreeMemory(block, 8, 0);
    }
    // A failed attempt is not counted as an allocation of the tag: NthCase{3, 5} ends with 4.
    EXPECT_EQ(machine().PoolOf(kTagA).total_allocations, uint64_t(blocks.size()));
}

INSTANTIATE_TEST_SUITE_P(Nth, PlatformPoolNthTest,
                         ::testing::Values(NthCase{1, 3}, NthCase{3, 5}, NthCase{5, 5},
                                           NthCase{0, 4}));

TEST_F(PlatformPoolTest, FailsEveryAllocationOfATagUntilCleared) {
    machine().Faults().FailAllocationsOfTag(kTagB);
    for (int i = 0; i < 3; ++i) {
        PVOID block = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(NdisAllocateMemoryWithTag(&block, 8, kTagB), NDIS_STATUS_FAILURE);
        EXPECT_EQ(block, nullptr);
    }
    // Another tag must still be served while the fault on kTagB is active.
    void* other = Allocate(8, kTagA);
    ASSERT_NE(other, nullptr);
    NdisFreeMemory(other, 8, 0);
    machine().Faults().ClearAllocationFaults();
    void* now = Allocate(8, kTagB);
    ASSERT_NE(now, nullptr);
    NdisFreeMemory(now, 8, 0);
    // This counter includes failed attempts, unlike total_allocations: three refused, one for the
    // other tag and one after clearing make 5.
    EXPECT_EQ(machine().Faults().AllocationCount(), 5u);
}

using VerifierPoolTest = PlatformTest;

TEST_F(VerifierPoolTest, CatchesFreeWithWrongLengthAndKeepsTheBlock) {
    void* block = Allocate(64, kTagA);
    NdisFreeMemory(block, 60, 0);
    EXPECT_TRUE(HasViolation({"length 60", "64", "TstA"})) << ViolationText();
    // A free with the wrong length is reported and otherwise ignored, so the block stays live and
    // the correct free below can still release it.
    EXPECT_EQ(machine().PoolOf(kTagA).live_blocks, 1);
    // Clearing the first report lets the emptiness check below judge the correct free alone.
    machine().ClearViolations();
    NdisFreeMemory(block, 64, 0);
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
    EXPECT_EQ(machine().LiveBlocks(), 0);
}

TEST_F(VerifierPoolTest, CatchesDoubleFree) {
    void* block = Allocate(32, kTagA);
    NdisFreeMemory(block, 32, 0);
    NdisFreeMemory(block, 32, 0);
    EXPECT_TRUE(HasViolation({"freed twice", "TstA"})) << ViolationText();
    // The second free must not be accounted again, which would take the count to -1.
    EXPECT_EQ(machine().PoolOf(kTagA).live_blocks, 0);
}

TEST_F(VerifierPoolTest, CatchesFreeOfMemoryNeverAllocated) {
    char local[16];
    NdisFreeMemory(local, sizeof local, 0);
    EXPECT_TRUE(HasViolation({"never allocated"})) << ViolationText();
}

#if defined(__SANITIZE_ADDRESS__)
#define QEV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The nested #if is needed because a preprocessor without __has_feature could not parse the call
// in the same condition as the defined() test.
#define QEV_TEST_ASAN 1
#endif
#endif

TEST_F(VerifierPoolTest, CatchesAWritePastTheEndOfABlock) {
    auto* block = static_cast<uint8_t*>(Allocate(24, kTagA));
#ifdef QEV_TEST_ASAN
    // The guard behind the block is poisoned: the sanitizer stops the write itself.
    EXPECT_DEATH(block[24] = 1, "use-after-poison");
    // EXPECT_DEATH runs the bad write in a child process, so the block is still live here and has
    // to be freed.
    NdisFreeMemory(block, 24, 0);
#else
    block[23] = 1;  // the last byte is the block's own
    // Index 25 is one byte behind the end at 24, which is the "1 bytes in" of the report: an
    // offset into the guard, not a number of bytes overwritten.
    block[25] = 1;
    NdisFreeMemory(block, 24, 0);
    EXPECT_TRUE(HasViolation({"written past its end", "TstA", "24 bytes", "1 bytes in"}))
        << ViolationText();
    // An overrun is reported at the free but does not stop it, whereas a free with the wrong
    // length leaves the block live.
    EXPECT_EQ(machine().PoolOf(kTagA).live_blocks, 0);
#endif
}

// Blocks freed long enough ago serve new allocations of their size: each comes back with its
// new owner's tag, a fresh guard and its own double-free check.
TEST_F(VerifierPoolTest, ABlockServedAgainCarriesItsNewOwnersBookkeeping) {
    constexpr UINT kLength = 24;
    constexpr int kBlocks = 200;  // more than the pool holds back after a free
    std::vector<void*> old_blocks;
    for (int i = 0; i < kBlocks; ++i) {
        old_blocks.push_back(Allocate(kLength, kTagA));
        // The last byte the block owns, index 23, is written to show that use right up to the
        // guard is not reported.
        static_cast<uint8_t*>(old_blocks.back())[kLength - 1] = 0x11;
    }
    for (void* block : old_blocks) {
        NdisFreeMemory(block, kLength, 0);
    }
    std::vector<uint8_t*> new_blocks;
    for (int i = 0; i < kBlocks; ++i) {
        new_blocks.push_back(static_cast<uint8_t*>(Allocate(kLength, kTagB)));
    }
    EXPECT_EQ(machine().PoolOf(kTagA).live_blocks, 0);
    EXPECT_EQ(machine().PoolOf(kTagB).live_blocks, kBlocks);
    EXPECT_EQ(machine().PoolOf(kTagB).live_bytes, int64_t(kBlocks) * kLength);
    // The report covers live blocks, so a reused block that had kept its old tag would show here
    // as a line without 'TstB'.
    auto report = machine().LiveBlockReport();
    ASSERT_EQ(report.size(), size_t(kBlocks));
    for (const std::string& line : report) {
        EXPECT_NE(line.find("'TstB'"), std::string::npos) << line;
    }
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
#ifndef QEV_TEST_ASAN
    // The write comes after the check for no violations and before the frees, because the guard is
    // examined when the block is freed. Offset 24 - 24 = 0 gives the "0 bytes in" below.
    new_blocks[0][kLength] = 1;  // over the guard of a block that may have served before
#endif
    for (uint8_t* block : new_blocks) {
        NdisFreeMemory(block, kLength, 0);
    }
#ifndef QEV_TEST_ASAN
    EXPECT_TRUE(HasViolation({"written past its end", "TstB", "24 bytes", "0 bytes in"}))
        << ViolationText();
    machine().ClearViolations();
#endif
    // This block was the last one freed and nothing has been allocated since, so it cannot have
    // been handed to a new owner and the second free is recognised.
    NdisFreeMemory(new_blocks.back(), kLength, 0);
    EXPECT_TRUE(HasViolation({"freed twice", "TstB"})) << ViolationText();
    EXPECT_EQ(machine().LiveBlocks(), 0);
}

TEST_F(VerifierPoolTest, LiveBlockReportNamesTagSizeAndSite) {
    void* block = Allocate(48, kTagB);
    auto report = machine().LiveBlockReport();
    ASSERT_EQ(report.size(), 1u);
    EXPECT_NE(report[0].find("'TstB'"), std::string::npos) << report[0];
    EXPECT_NE(report[0].find("48 bytes"), std::string::npos) << report[0];
    EXPECT_NE(report[0].find("allocated at"), std::string::npos) << report[0];
    NdisFreeMemory(block, 48, 0);
}

}  // namespace
}  // namespace qev::test
