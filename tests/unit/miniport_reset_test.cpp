#include <gtest/gtest.h>

#include "driver/miniport.h"

namespace {

// Every indication carries the whole frame, so reset and transfer-data have nothing to do: they
// succeed and leave their out-parameters as they were.
TEST(MiniportResetTest, SucceedsWithoutTouchingItsResults) {
    BOOLEAN addressingReset = 7;
    EXPECT_EQ(MiniportReset(&addressingReset, nullptr), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(addressingReset, 7);

    UINT transferred = 9;
    EXPECT_EQ(MiniportTransferData(nullptr, &transferred, nullptr, nullptr, 0, 100),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(transferred, 9u);
}

}  // namespace
