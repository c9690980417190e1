// FormatStatusText on a record filled by the test: every field in its place, u32 values shown
// as signed decimals, the state letters, and the formatter's outcomes for small buffers.
#include <gtest/gtest.h>

#include <string>

#include "device/control_device.h"
#include "driver/adapter.h"
#include "driver/tagged_memory.h"
#include "frames/ring_queue.h"
#include "platform/machine.h"

namespace {

// Builds an adapter record by hand with its three queues, so that a test can set any field and
// know the whole text that must come out.
class StatusTextFormatTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // TRUE asks for zero fill. The expected texts rely on it: counters that a test does not
        // set must print as 0.
        adapter_ = static_cast<Adapter*>(AllocateTagged(sizeof(Adapter), TRUE));
        ASSERT_NE(adapter_, nullptr);
        adapter_->Active = 1;
        adapter_->PowerStateChar = '?';
        ControlDeviceState& device = adapter_->ControlDeviceState;
        device.DeviceReady = 1;
        device.FrameQueue = RingQueueCreate(kFrameQueueCapacity);
        device.ReadQueue = RingQueueCreate(kReadQueueCapacity);
        device.InjectQueue = RingQueueCreate(kInjectQueueCapacity);
        ASSERT_NE(device.InjectQueue, nullptr);
        // The error record lies outside the adapter and may hold a site from an earlier test.
        // Recording a known number here makes the Err field predictable.
        RecordError(1975);
        error_ = std::string(LastErrorRecord.FileText) + "/1975";
    }
    void TearDown() override {
        // The queues go before the record because their pointers are stored in it.
        RingQueueDestroy(adapter_->ControlDeviceState.FrameQueue);
        RingQueueDestroy(adapter_->ControlDeviceState.ReadQueue);
        RingQueueDestroy(adapter_->ControlDeviceState.InjectQueue);
        FreeTagged(adapter_, sizeof(Adapter));
        EXPECT_EQ(machine_.LiveBlocks(), 0);
        EXPECT_TRUE(machine_.Violations().empty());
    }
    // Gives an empty string for any status but success, so a truncated text cannot pass for a
    // whole one.
    std::string Format(NTSTATUS* status = nullptr) {
        char buffer[256];
        NTSTATUS result = FormatStatusText(adapter_, buffer, sizeof(buffer));
        if (status != nullptr) {
            *status = result;
        }
        return result == STATUS_SUCCESS ? std::string(buffer) : std::string();
    }

    qev::Machine machine_;
    Adapter* adapter_ = nullptr;
    std::string error_;
};

TEST_F(StatusTextFormatTest, EveryValueStandsInItsPlace) {
    adapter_->ControlDeviceState.OpenCount = 3;
    adapter_->TxOk = 11;
    adapter_->TxErrors = 12;
    adapter_->RxOk = 13;
    adapter_->RxErrors = 14;
    // Counts are set without putting entries in the slots. That is enough for the formatter, but
    // such a queue must not be drained.
    adapter_->ControlDeviceState.ReadQueue->Count = 1;
    adapter_->ControlDeviceState.ReadQueue->HighWater = 5;
    adapter_->ControlDeviceState.FrameQueue->Count = 40;
    adapter_->ControlDeviceState.FrameQueue->HighWater = 64;
    adapter_->ControlDeviceState.InjectQueue->Count = 2;
    adapter_->ControlDeviceState.InjectQueue->HighWater = 7;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // IrpQ shows the read queue, PktQ the frame queue and InjQ the inject queue, each as count,
    // high water and capacity. The values set above all differ, so two swapped fields would show.
    EXPECT_EQ(Format(&status), "State=AT?c Err=[" + error_ +
                                   "] #O=3 Tx=[11,12] Rx=[13,14] IrpQ=[1,5,16] PktQ=[40,64,64] "
                                   "InjQ=[2,7,16]");
    EXPECT_EQ(status, STATUS_SUCCESS);
}

TEST_F(StatusTextFormatTest, CountersAbove2147483647PrintNegative) {
    struct Case {
        ULONG Adapter::*counter;
        ULONG value;
        std::string field;
    };
    // Values from 2147483648 up print as the value less 4294967296: 2147483653 becomes
    // -2147483643. 2147483647 is the last to print unchanged.
    const Case cases[] = {
        {&Adapter::TxOk, 0x80000000u, "Tx=[-2147483648,0]"},
        {&Adapter::TxErrors, 0xFFFFFFFFu, "Tx=[0,-1]"},
        {&Adapter::RxOk, 2147483647u, "Rx=[2147483647,0]"},
        {&Adapter::RxErrors, 2147483648u + 5, "Rx=[0,-2147483643]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        adapter_->*c.counter = c.value;
        EXPECT_NE(Format().find(c.field), std::string::npos) << Format();
        // Back to zero, since the next row expects 0 for the other number of its pair.
        adapter_->*c.counter = 0;
    }
    adapter_->ControlDeviceState.OpenCount = 0xFFFFFFFEu;
    // The spaces on both sides keep a longer number that merely contains -2 from matching.
    EXPECT_NE(Format().find(" #O=-2 "), std::string::npos) << Format();
}

TEST_F(StatusTextFormatTest, StateLettersShowFlagsPowerAndMediaPolicy) {
    struct Case {
        UCHAR active, ready, power, alwaysConnected, connected;
        const char* word;
    };
    // A set flag gives the capital letter and a clear one the small letter: A for active, T for
    // ready, C for always connected. The power character stands third, as stored.
    const Case cases[] = {
        {1, 1, '?', 0, 0, "AT?c"},
        {0, 1, '3', 0, 0, "aT3c"},
        {1, 0, '0', 0, 1, "At0c"},
        {0, 0, '2', 1, 1, "at2C"},
        // The current media state is not shown, only the policy.
        {1, 1, '1', 0, 7, "AT1c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        adapter_->Active = c.active;
        adapter_->ControlDeviceState.DeviceReady = c.ready;
        adapter_->PowerStateChar = c.power;
        adapter_->MediaAlwaysConnected = c.alwaysConnected;
        adapter_->MediaConnected = c.connected;
        // Six characters of "State=" and the four letters.
        EXPECT_EQ(Format().substr(0, 10), std::string("State=") + c.word);
    }
}

TEST_F(StatusTextFormatTest, CapacitiesAreConstantsNotTheQueuesOwn) {
    RingQueue* queues[] = {adapter_->ControlDeviceState.ReadQueue, adapter_->ControlDeviceState.FrameQueue,
                           adapter_->ControlDeviceState.InjectQueue};
    ULONG saved[3];
    for (int i = 0; i < 3; ++i) {
        saved[i] = queues[i]->Capacity;
        // 3 differs from both 16 and 64, so a capacity read from a queue would show in the text.
        queues[i]->Capacity = 3;
    }
    std::string text = Format();
    for (int i = 0; i < 3; ++i) {
        queues[i]->Capacity = saved[i];  // freed with the length it was made with
    }
    EXPECT_NE(text.find("IrpQ=[0,0,16] PktQ=[0,0,64] InjQ=[0,0,16]"), std::string::npos) << text;
}

TEST_F(StatusTextFormatTest, SmallBuffersFollowTheFormatter) {
    const std::string whole = Format();
    ASSERT_FALSE(whole.empty());
    struct Case {
        ULONG length;
        NTSTATUS status;
    };
    // The terminator needs room too: a buffer of exactly the text's length overflows, and one byte
    // more succeeds.
    const Case cases[] = {
        {1, STATUS_BUFFER_OVERFLOW},
        {20, STATUS_BUFFER_OVERFLOW},
        {ULONG(whole.size()), STATUS_BUFFER_OVERFLOW},
        {ULONG(whole.size() + 1), STATUS_SUCCESS},
        {200, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // The eight extra characters lie past the length passed in and reveal a write beyond it.
        std::string buffer(c.length + 8, '#');
        EXPECT_EQ(FormatStatusText(adapter_, buffer.data(), c.length), c.status);
        // One place is kept for the terminator. Length 20 shows 19 characters, and length 1 shows
        // none, just the zero.
        size_t shown = std::min<size_t>(whole.size(), c.length - 1);
        EXPECT_EQ(buffer.substr(0, shown), whole.substr(0, shown));
        EXPECT_EQ(buffer[shown], '\0');
        // Zeros behind the text up to the end of the buffer, nothing past it.
        EXPECT_EQ(buffer.substr(shown, c.length - shown), std::string(c.length - shown, '\0'));
        EXPECT_EQ(buffer.substr(c.length), std::string(8, '#'));
    }
    char untouched = '#';
    // With length 0 there is no room even for a terminator, so nothing is written. A null buffer
    // or a length of 0x80000000 is an invalid parameter instead of an overflow.
    EXPECT_EQ(FormatStatusText(adapter_, &untouched, 0), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(untouched, '#');
    EXPECT_EQ(FormatStatusText(adapter_, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FormatStatusText(adapter_, &untouched, 0x80000000u), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(untouched, '#');
}

}  // namespace
