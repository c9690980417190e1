// A bare adapter record for the responders, made the way the driver makes one, inside a booted
// machine: the injection queue, its lock and its DPC exist, nothing else of the control device.
// Injected frames are collected straight off the injection queue.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/adapter.h"
#include "driver/tagged_memory.h"
#include "frames/frame_path.h"
#include "platform/machine.h"
#include "proto/address_services.h"
#include "tests/support/frames.h"

namespace qev::test {

inline constexpr Mac kAdapterMac = {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78};
inline constexpr Mac kRemoteMac = {0x00, 0xFF, 0x13, 0x34, 0x56, 0x78};
inline constexpr Mac kDefaultServerMac = {0x00, 0xFF, 0x14, 0x34, 0x56, 0x78};

// A copy of the bytes in a heap block of exactly their size, so that AddressSanitizer reports any
// read past the end.
class ExactBuffer {
  public:
    explicit ExactBuffer(const Bytes& bytes)
        : size_(bytes.size()), data_(new uint8_t[bytes.empty() ? 1 : bytes.size()]) {
        if (!bytes.empty()) {
            memcpy(data_.get(), bytes.data(), bytes.size());
        }
    }
    const uint8_t* data() const { return data_.get(); }
    uint8_t* data() { return data_.get(); }
    size_t size() const { return size_; }

  private:
    size_t size_;
    std::unique_ptr<uint8_t[]> data_;
};

class ProtoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MachineOptions options;
        options.dpc_mode = DpcMode::Manual;
        machine_ = std::make_unique<Machine>(options);
        adapter_ = static_cast<Adapter*>(AllocateTagged(sizeof(Adapter), TRUE));
        ASSERT_NE(adapter_, nullptr);
        memcpy(adapter_->MacAddress, kAdapterMac.data(), kMacLength);
        memset(adapter_->BroadcastMac, 0xFF, kMacLength);
        ControlDeviceState& device = adapter_->ControlDeviceState;
        device.InjectQueue = RingQueueCreate(kInjectQueueCapacity);
        ASSERT_NE(device.InjectQueue, nullptr);
        KeInitializeSpinLock(&device.InjectLock);
        KeInitializeDpc(&device.InjectDpc, InjectDpcRoutine, NULL);
        device.InjectDpcInitialized = 1;
    }

    void TearDown() override {
        if (adapter_ != nullptr) {
            TakeInjected();
            ControlDeviceState& device = adapter_->ControlDeviceState;
            if (device.InjectDpcInitialized) {
                KeRemoveQueueDpc(&device.InjectDpc);
            }
            RingQueueDestroy(device.InjectQueue);
            FreeTagged(adapter_, sizeof(Adapter));
            adapter_ = nullptr;
        }
        if (machine_) {
            EXPECT_EQ(machine_->LiveBlocks(), 0)
                << ::testing::PrintToString(machine_->LiveBlockReport());
            EXPECT_TRUE(machine_->Violations().empty())
                << ::testing::PrintToString(machine_->Violations());
            machine_.reset();
        }
    }

    // Every frame waiting on the injection queue, oldest first; the queue is left empty.
    std::vector<Bytes> TakeInjected() {
        std::vector<Bytes> frames;
        RingQueue* queue = adapter_->ControlDeviceState.InjectQueue;
        while (auto* frame = static_cast<FrameBuffer*>(RingQueueDequeue(queue))) {
            EXPECT_EQ(frame->LengthWord & StripHeaderFlag, 0u);
            frames.emplace_back(frame->FrameBytes, frame->FrameBytes + FrameLength(frame));
            NdisFreeMemory(frame, FrameBufferBytes(frame), 0);
        }
        return frames;
    }

    // The one frame injected since the last call; fails the test if there is not exactly one.
    Bytes TakeOnlyInjected() {
        std::vector<Bytes> frames = TakeInjected();
        EXPECT_EQ(frames.size(), 1u);
        return frames.empty() ? Bytes{} : frames.front();
    }

    // Fills the injection queue with placeholder frames, as if the DPC had not run for a while.
    void FillInjectQueue() {
        const uint8_t placeholder[14] = {};
        for (ULONG i = 0; i < kInjectQueueCapacity; ++i) {
            InjectFrame(adapter_, placeholder, sizeof(placeholder));
        }
        ASSERT_EQ(adapter_->ControlDeviceState.InjectQueue->Count, kInjectQueueCapacity);
    }

    Machine& machine() { return *machine_; }

    std::unique_ptr<Machine> machine_;
    Adapter* adapter_ = nullptr;
};

inline Mac MacAt(const UCHAR* p) {
    Mac m;
    memcpy(m.data(), p, m.size());
    return m;
}

}  // namespace qev::test
