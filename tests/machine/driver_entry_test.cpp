// Loading and unloading the driver image: registration with NDIS and what a refusal leaves.
#include <gtest/gtest.h>

#include "tests/support/machine_test.h"

namespace qev::test {
namespace {

class DriverEntryTest : public ::testing::Test {
  protected:
    void ExpectNothingLeft() {
        EXPECT_EQ(machine_.LiveBlocks(), 0) << ::testing::PrintToString(machine_.LiveBlockReport());
        EXPECT_TRUE(machine_.Violations().empty())
            << ::testing::PrintToString(machine_.Violations());
    }
    Machine machine_;
};

TEST_F(DriverEntryTest, RefusedRegistrationEndsTheWrapperAndFreesTheTable) {
    for (NTSTATUS status : {NTSTATUS(NDIS_STATUS_RESOURCES), NTSTATUS(NDIS_STATUS_BAD_VERSION),
                            NTSTATUS(NDIS_STATUS_BAD_CHARACTERISTICS), NTSTATUS(0xC0000001)}) {
        machine_.Faults().FailNext(Service::RegisterMiniport, status);
        EXPECT_EQ(LoadDriverUnderTest(machine_), status);
        EXPECT_FALSE(machine_.DriverLoaded());
        ExpectNothingLeft();
    }
}

TEST_F(DriverEntryTest, AllocationFailuresReturnUnsuccessful) {
    // The directory table, then the characteristics block.
    for (uint64_t nth : {1, 2}) {
        machine_.Faults().FailAllocation(nth);
        EXPECT_EQ(LoadDriverUnderTest(machine_), STATUS_UNSUCCESSFUL) << nth;
        EXPECT_FALSE(machine_.DriverLoaded());
        ExpectNothingLeft();
    }
}

TEST_F(DriverEntryTest, RegisteredDriverUnloadsClean) {
    ASSERT_EQ(LoadDriverUnderTest(machine_), STATUS_SUCCESS);
    EXPECT_TRUE(machine_.DriverLoaded());
    // Only the directory's table stays while no adapter runs: 256 buckets of a list pointer and
    // a lock word, padded to the pointer's alignment.
    EXPECT_EQ(machine_.LiveBlocks(), 1);
    EXPECT_EQ(machine_.PoolOf(Tag("QEVA")).live_bytes, int64_t(256 * 2 * sizeof(void*)));
    machine_.UnloadDriver();
    ExpectNothingLeft();
}

}  // namespace
}  // namespace qev::test
