/*
 * Checks a fixed-capacity first-in, first-out queue of pointers by calling it and then reading its
 * fields directly. Head marks the oldest entry and Count the number held, so a new entry goes to
 * slot (Head + Count) modulo Capacity. The machine object counts pool blocks and can make an
 * allocation fail. A queue from Make is destroyed in TearDown, which then expects no live blocks
 * and no violations; a test that calls RingQueueCreate itself has to destroy the result.
 */
#include <gtest/gtest.h>

#include <vector>

#include "driver/tagged_memory.h"
#include "frames/ring_queue.h"
#include "platform/machine.h"

namespace {

class RingQueueTest : public ::testing::Test {
  protected:
    // The queue goes first so that the block count can reach zero. In tests that bypass Make,
    // queue_ is still null here.
    void TearDown() override {
        RingQueueDestroy(queue_);
        EXPECT_EQ(machine_.LiveBlocks(), 0);
        EXPECT_TRUE(machine_.Violations().empty());
    }
    // Holds one queue per test: a second call would overwrite the pointer and leave the first
    // queue as a live block.
    RingQueue* Make(ULONG capacity) {
        queue_ = RingQueueCreate(capacity);
        return queue_;
    }
    // Made-up addresses will do because the queue stores pointers without following them. Zero
    // must not be used for n: it gives null, which a dequeue returns for an empty queue.
    static PVOID Entry(uintptr_t n) { return reinterpret_cast<PVOID>(n * 16); }
    // Empties the queue, so Count has to be checked before this is called.
    static std::vector<PVOID> Drain(RingQueue* q) {
        std::vector<PVOID> out;
        while (PVOID e = RingQueueDequeue(q)) {
            out.push_back(e);
        }
        return out;
    }

    qev::Machine machine_;
    RingQueue* queue_ = nullptr;
};

TEST_F(RingQueueTest, BlockSizesFollowTheCapacity) {
    struct Case {
        ULONG capacity;
        int64_t bytes;
    };
    // The four counters, then a pointer for each slot.
    constexpr int64_t kSlot = sizeof(PVOID);
    // With 8-byte pointers the sizes are 16 + 512 = 528, 16 + 128 = 144 and 16 + 8 = 24 bytes.
    for (Case c : {Case{64, 16 + 64 * kSlot}, Case{16, 16 + 16 * kSlot}, Case{1, 16 + kSlot}}) {
        RingQueue* q = RingQueueCreate(c.capacity);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->Head, 0u);
        EXPECT_EQ(q->Count, 0u);
        EXPECT_EQ(q->Capacity, c.capacity);
        EXPECT_EQ(q->HighWater, 0u);
        EXPECT_EQ(machine_.PoolOf(kTagGeneral).live_bytes, c.bytes) << c.capacity;
        RingQueueDestroy(q);
        // A wrong length would be a verifier finding; the pool is empty again.
        EXPECT_EQ(machine_.PoolOf(kTagGeneral).live_bytes, 0);
    }
}

TEST_F(RingQueueTest, FullQueueRefusesWithoutChange) {
    RingQueue* q = Make(64);
    for (uintptr_t i = 1; i <= 64; ++i) {
        ASSERT_EQ(RingQueueEnqueue(q, Entry(i)), Entry(i));
    }
    ULONG head = q->Head;
    // The newcomer is turned away and the oldest entry is not overwritten, as the drain from 1 to
    // 64 confirms.
    EXPECT_EQ(RingQueueEnqueue(q, Entry(65)), nullptr);
    EXPECT_EQ(q->Head, head);
    EXPECT_EQ(q->Count, 64u);
    EXPECT_EQ(q->HighWater, 64u);
    std::vector<PVOID> drained = Drain(q);
    ASSERT_EQ(drained.size(), 64u);
    EXPECT_EQ(drained.front(), Entry(1));
    EXPECT_EQ(drained.back(), Entry(64));
}

TEST_F(RingQueueTest, EmptyDequeueChangesNothing) {
    RingQueue* q = Make(16);
    EXPECT_EQ(RingQueueDequeue(q), nullptr);
    EXPECT_EQ(q->Head, 0u);
    EXPECT_EQ(q->Count, 0u);
    EXPECT_EQ(q->HighWater, 0u);
}

TEST_F(RingQueueTest, IndicesWrapAtTheCapacity) {
    RingQueue* q = Make(16);
    // Move Head to 15 with one entry there.
    for (uintptr_t i = 1; i <= 16; ++i) {
        RingQueueEnqueue(q, Entry(i));
    }
    for (int i = 0; i < 15; ++i) {
        RingQueueDequeue(q);
    }
    ASSERT_EQ(q->Head, 15u);
    ASSERT_EQ(q->Count, 1u);
    EXPECT_EQ(RingQueueDequeue(q), Entry(16));
    // 15 + 1 = 16 wraps to 0.
    EXPECT_EQ(q->Head, 0u);

    // Head 15 and Count 3: the next entry goes to slot 2.
    for (uintptr_t i = 1; i <= 15; ++i) {
        // Fifteen in and fifteen out from Head 0 bring Head back to 15 with the queue empty.
        RingQueueEnqueue(q, Entry(i));
    }
    for (int i = 0; i < 15; ++i) {
        RingQueueDequeue(q);
    }
    // These three take slots 15, 0 and 1, and (15 + 3) modulo 16 is 2.
    for (uintptr_t i = 20; i < 23; ++i) {
        RingQueueEnqueue(q, Entry(i));
    }
    ASSERT_EQ(q->Head, 15u);
    ASSERT_EQ(q->Count, 3u);
    RingQueueEnqueue(q, Entry(99));
    EXPECT_EQ(q->Slots[2], Entry(99));
    EXPECT_EQ(Drain(q), (std::vector<PVOID>{Entry(20), Entry(21), Entry(22), Entry(99)}));
}

TEST_F(RingQueueTest, HighWaterIsNeverLowered) {
    RingQueue* q = Make(16);
    for (uintptr_t i = 1; i <= 3; ++i) {
        RingQueueEnqueue(q, Entry(i));
    }
    Drain(q);
    RingQueueEnqueue(q, Entry(4));
    RingQueueEnqueue(q, Entry(5));
    // The first peak of 3 stands, though the queue was emptied and later held just 2.
    EXPECT_EQ(q->HighWater, 3u);
    EXPECT_EQ(q->Count, 2u);
}

TEST_F(RingQueueTest, RemoveMatchingKeepsTheOrderOfTheRest) {
    struct Case {
        std::vector<uintptr_t> entries;
        uintptr_t remove;
        bool removed;
        std::vector<uintptr_t> left;
    };
    // The return value tells whether the entry was found, not how often: it is the entry itself
    // for one match or three, and null for none.
    const Case cases[] = {
        {{1, 2, 3}, 2, true, {1, 3}},        // the middle one
        {{1, 2, 3}, 7, false, {1, 2, 3}},    // not present
        {{5, 1, 5, 2, 5}, 5, true, {1, 2}},  // present three times, returned once
        {{1}, 1, true, {}},
        {{}, 1, false, {}},
    };
    for (const Case& c : cases) {
        RingQueue* q = RingQueueCreate(16);
        // Start near the end of the slots so that the survivors wrap around.
        for (int i = 0; i < 14; ++i) {
            // Fourteen pairs leave Head at 14, Count at 0 and HighWater at 1. Five entries then
            // take slots 14, 15, 0, 1 and 2.
            RingQueueEnqueue(q, Entry(100));
            RingQueueDequeue(q);
        }
        for (uintptr_t e : c.entries) {
            RingQueueEnqueue(q, Entry(e));
        }
        ULONG head = q->Head;
        ULONG highWater = q->HighWater;
        EXPECT_EQ(RingQueueRemoveMatching(q, Entry(c.remove)),
                  c.removed ? Entry(c.remove) : nullptr);
        // Survivors close up towards Head, which stays put: from 5, 1, 5, 2, 5 the 1 moves to slot
        // 14 and the 2 to slot 15.
        EXPECT_EQ(q->Head, head);
        EXPECT_EQ(q->HighWater, highWater);
        std::vector<PVOID> expected;
        for (uintptr_t e : c.left) {
            expected.push_back(Entry(e));
        }
        EXPECT_EQ(q->Count, expected.size());
        EXPECT_EQ(Drain(q), expected);
        RingQueueDestroy(q);
    }
}

TEST_F(RingQueueTest, CreationFailureIsNull) {
    // Makes the next allocation fail, which is the one for the queue's block.
    machine_.Faults().FailAllocation(1);
    EXPECT_EQ(RingQueueCreate(16), nullptr);
}

}  // namespace
