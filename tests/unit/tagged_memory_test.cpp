#include <gtest/gtest.h>

#include <cstring>

#include "driver/tagged_memory.h"
#include "platform/machine.h"

namespace {

class TaggedMemoryTest : public ::testing::Test {
  protected:
    void TearDown() override {
        EXPECT_EQ(machine_.LiveBlocks(), 0);
        EXPECT_TRUE(machine_.Violations().empty());
    }
    qev::Machine machine_;
};

TEST_F(TaggedMemoryTest, ZeroLengthIsRefusedWithoutAskingThePool) {
    uint64_t before = machine_.Faults().AllocationCount();
    EXPECT_EQ(AllocateTagged(0, TRUE), nullptr);
    EXPECT_EQ(machine_.Faults().AllocationCount(), before);
}

TEST_F(TaggedMemoryTest, ZeroFillAndTagAccounting) {
    // Dirty the allocator first so that zero fill is not an accident of fresh pages.
    for (int i = 0; i < 8; ++i) {
        auto* p = static_cast<UCHAR*>(AllocateTagged(300, FALSE));
        ASSERT_NE(p, nullptr);
        memset(p, 0xA5, 300);
        FreeTagged(p, 300);
    }
    auto* block = static_cast<UCHAR*>(AllocateTagged(300, TRUE));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(block[i], 0) << i;
    }
    qev::PoolTagStats stats = machine_.PoolOf(kTagGeneral);
    EXPECT_EQ(stats.live_blocks, 1);
    EXPECT_EQ(stats.live_bytes, 300);
    FreeTagged(block, 300);
    EXPECT_EQ(machine_.PoolOf(kTagGeneral).live_blocks, 0);
}

TEST_F(TaggedMemoryTest, FreeOfNothingDoesNothing) {
    auto* block = AllocateTagged(16, FALSE);
    FreeTagged(nullptr, 16);
    FreeTagged(block, 0);  // length 0: ignored, the block stays
    EXPECT_EQ(machine_.PoolOf(kTagGeneral).live_blocks, 1);
    FreeTagged(block, 16);
}

TEST_F(TaggedMemoryTest, RefusalIsNull) {
    machine_.Faults().FailAllocation(1);
    EXPECT_EQ(AllocateTagged(64, TRUE), nullptr);
    machine_.Faults().FailAllocationsOfTag(kTagGeneral);
    EXPECT_EQ(AllocateTagged(64, FALSE), nullptr);
    machine_.Faults().ClearAllocationFaults();
    void* block = AllocateTagged(64, FALSE);
    EXPECT_NE(block, nullptr);
    FreeTagged(block, 64);
}

TEST(LastErrorRecordTest, KeepsTheLatestSiteAndTheFileText) {
    // This binary links the driver in, so the record may already hold a site from another
    // test; only what RecordError writes is checked here.
    RecordError(1975);
    RecordError(603);
    EXPECT_EQ(LastErrorSiteNumber(), 603u);
    ASSERT_NE(LastErrorFileText(), nullptr);
    EXPECT_NE(std::strstr(LastErrorFileText(), "qevdrvr"), nullptr);
}

}  // namespace
