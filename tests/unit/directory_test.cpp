#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "driver/adapter.h"
#include "driver/directory.h"
#include "driver/tagged_memory.h"
#include "platform/machine.h"

namespace {

// The directory with hand-made adapters whose device-object pointers are chosen to fold into
// the buckets the test wants.
class DirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        AdapterDirectory = static_cast<DirectoryBucket*>(
            AllocateTagged(kDirectoryBuckets * sizeof(DirectoryBucket), TRUE));
        ASSERT_NE(AdapterDirectory, nullptr);
    }
    void TearDown() override {
        for (Adapter* a : adapters_) {
            if (!DirectoryRemove(a)) {
                FreeTagged(a, sizeof(Adapter));  // never entered
            }
        }
        FreeTagged(AdapterDirectory, kDirectoryBuckets * sizeof(DirectoryBucket));
        AdapterDirectory = nullptr;
        EXPECT_EQ(machine_.LiveBlocks(), 0);
        EXPECT_TRUE(machine_.Violations().empty());
    }
    Adapter* Make(uintptr_t deviceObject) {
        auto* a = static_cast<Adapter*>(AllocateTagged(sizeof(Adapter), TRUE));
        a->ControlDeviceState.DeviceObject = reinterpret_cast<PDEVICE_OBJECT>(deviceObject);
        adapters_.push_back(a);
        return a;
    }
    Adapter* Find(uintptr_t deviceObject) {
        Adapter* a = DirectoryFind(reinterpret_cast<PDEVICE_OBJECT>(deviceObject));
        if (a != nullptr) {
            ReleaseAdapterReference(a);
        }
        return a;
    }
    DirectoryBucket& Bucket(uintptr_t deviceObject) {
        return AdapterDirectory[DirectoryBucketIndex(reinterpret_cast<void*>(deviceObject))];
    }

    qev::Machine machine_;
    std::vector<Adapter*> adapters_;
};

// A pointer of the host's width with `byte` in each of its bytes.
constexpr uintptr_t EveryByte(uint8_t byte) {
    return ~uintptr_t(0) / 0xFF * byte;
}
// The pointer's highest byte.
constexpr uintptr_t TopByte(uint8_t byte) {
    return uintptr_t(byte) << (8 * (sizeof(uintptr_t) - 1));
}

TEST_F(DirectoryTest, BucketIsTheXorOfThePointerBytes) {
    struct Case {
        uintptr_t pointer;
        ULONG bucket;
    };
    // A pointer has an even number of bytes on either width: the same byte in all of them
    // cancels out, and in all but the lowest it stays.
    for (Case c : {Case{0x0, 0x00}, Case{0x12, 0x12}, Case{0x1200, 0x12}, Case{0x1212, 0x00},
                   Case{TopByte(0x80) | 1, 0x81}, Case{TopByte(0x34) | 0x1200, 0x26},
                   Case{EveryByte(0x5A), 0x00}, Case{EveryByte(0x5A) & ~uintptr_t(0xFF), 0x5A}}) {
        EXPECT_EQ(DirectoryBucketIndex(reinterpret_cast<void*>(c.pointer)), c.bucket)
            << std::hex << c.pointer;
    }
}

TEST_F(DirectoryTest, SharedBucketFindsEachAndMovesTheLastFoundToTheFront) {
    const uintptr_t first = 0x1200, second = 0x120000;
    ASSERT_EQ(DirectoryBucketIndex(reinterpret_cast<void*>(first)),
              DirectoryBucketIndex(reinterpret_cast<void*>(second)));
    Adapter* a = Make(first);
    Adapter* b = Make(second);
    ASSERT_TRUE(DirectoryAdd(a));
    ASSERT_TRUE(DirectoryAdd(b));
    EXPECT_EQ(Bucket(first).First->Entry, b);  // entered in front

    EXPECT_EQ(Find(first), a);
    EXPECT_EQ(Bucket(first).First->Entry, a);
    EXPECT_EQ(Find(second), b);
    EXPECT_EQ(Bucket(first).First->Entry, b);
}

TEST_F(DirectoryTest, MissLeavesTheBucketAlone) {
    Adapter* a = Make(0x1200);
    Adapter* b = Make(0x120000);
    DirectoryAdd(a);
    DirectoryAdd(b);
    DirectoryNode* head = Bucket(0x1200).First;
    EXPECT_EQ(Find(0x12000000), nullptr);  // same bucket, not present
    EXPECT_EQ(Bucket(0x1200).First, head);
    EXPECT_EQ(head->Next->Entry, a);
}

TEST_F(DirectoryTest, RemoveOfAnAbsentAdapterFreesNothing) {
    Adapter* a = Make(0x42);
    int64_t before = machine_.LiveBlocks();
    EXPECT_FALSE(DirectoryRemove(a));
    EXPECT_EQ(machine_.LiveBlocks(), before);
    // Removing it for real frees the node and the record.
    ASSERT_TRUE(DirectoryAdd(a));
    EXPECT_TRUE(DirectoryRemove(a));
    adapters_.clear();
    EXPECT_EQ(machine_.LiveBlocks(), 1);  // the table alone
}

TEST_F(DirectoryTest, NodeAllocationFailureRefusesTheAdd) {
    Adapter* a = Make(0x42);
    machine_.Faults().FailAllocation(1);
    EXPECT_FALSE(DirectoryAdd(a));
    EXPECT_EQ(Find(0x42), nullptr);
    EXPECT_EQ(Bucket(0x42).Lock, 0);
}

TEST_F(DirectoryTest, BusyBucketGivesUpAtDispatchLevel) {
    Adapter* a = Make(0x42);
    ASSERT_TRUE(DirectoryAdd(a));
    Bucket(0x42).Lock = 1;  // held by someone else
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(DirectoryFind(reinterpret_cast<PDEVICE_OBJECT>(0x42)), nullptr);
    EXPECT_FALSE(DirectoryRemove(a));
    KeLowerIrql(old);
    EXPECT_EQ(Bucket(0x42).Lock, 1);  // the attempt was undone
    Bucket(0x42).Lock = 0;
    EXPECT_EQ(Find(0x42), a);
}

TEST_F(DirectoryTest, FindTakesAReferenceThatBlocksTheRundown) {
    Adapter* a = Make(0x42);
    ASSERT_TRUE(DirectoryAdd(a));
    Adapter* found = DirectoryFind(reinterpret_cast<PDEVICE_OBJECT>(0x42));
    ASSERT_EQ(found, a);
    EXPECT_EQ(a->ControlDeviceState.Rundown, 2);
    ReleaseAdapterReference(a);
    WaitForAdapterRundown(a);  // nothing held: returns at once
    // Once the rundown has begun the adapter can no longer be found for new work.
    EXPECT_EQ(DirectoryFind(reinterpret_cast<PDEVICE_OBJECT>(0x42)), nullptr);
    EXPECT_FALSE(AcquireAdapterReference(a));
}

}  // namespace

TEST(AdapterRundownTest, WaitsForEveryReferenceToBeReleased) {
    qev::Machine machine;
    Adapter adapter{};
    ASSERT_TRUE(AcquireAdapterReference(&adapter));
    ASSERT_TRUE(AcquireAdapterReference(&adapter));
    std::atomic<bool> drained{false};
    std::thread halt([&] {
        WaitForAdapterRundown(&adapter);
        drained = true;
    });
    // New references are refused as soon as the rundown has begun, while old ones still count.
    while (AcquireAdapterReference(&adapter)) {
        ReleaseAdapterReference(&adapter);
        std::this_thread::yield();
    }
    EXPECT_FALSE(drained);
    ReleaseAdapterReference(&adapter);
    EXPECT_FALSE(drained);
    ReleaseAdapterReference(&adapter);
    halt.join();
    EXPECT_TRUE(drained);
    EXPECT_TRUE(machine.Violations().empty());
}
