// The back-pressure of the send path: the host must never hand the adapter a frame that its
// full queue would drop, and must not stall while reads take frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/qevhost/queue_gate.h"

namespace qevhost {
namespace {

using namespace std::chrono_literals;

// A stand-in for the adapter's queue: the gate asks it how full it is.
struct FakeQueue {
    std::atomic<uint32_t> queued{0};
    std::atomic<bool> open{true};
    std::atomic<int> queries{0};
    QueueGate::DepthQuery Query() {
        return [this]() -> std::optional<QueueDepth> {
            ++queries;
            if (!open)
                return std::nullopt;
            return QueueDepth{queued.load(), 64, 16};
        };
    }
};

bool ReturnsWithin(QueueGate& gate, std::chrono::milliseconds limit, bool* result) {
    std::atomic<int> done{-1};
    std::thread waiter([&] { done = gate.WaitForRoom() ? 1 : 0; });
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (done.load() < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    bool returned = done.load() >= 0;
    if (!returned)
        gate.Stop();  // lets the waiter go so the thread can be joined
    waiter.join();
    *result = done.load() == 1;
    return returned;
}

TEST(QueueGate, SendsFreelyBelowTheLimitAndAsksOnlyAtIt) {
    FakeQueue queue;
    QueueGate gate(queue.Query());
    // 64 frames less the 16 reads that may be completing: 48 go without another question.
    for (int i = 0; i < 48; ++i) {
        ASSERT_TRUE(gate.WaitForRoom()) << i;
        gate.Sent();
        queue.queued = queue.queued + 1;
    }
    EXPECT_EQ(queue.queries.load(), 1) << "asked once, to learn the queue's size";

    // At the limit, a read that takes a frame makes room without a question.
    std::thread reader([&] {
        std::this_thread::sleep_for(50ms);
        queue.queued = queue.queued - 1;
        gate.Taken();
    });
    EXPECT_TRUE(gate.WaitForRoom());
    reader.join();
}

TEST(QueueGate, AFullQueueHoldsTheSenderUntilAReadTakesAFrame) {
    FakeQueue queue;
    QueueGate gate(queue.Query());
    queue.queued = 64;  // frames nobody has read
    bool result = false;
    EXPECT_FALSE(ReturnsWithin(gate, 200ms, &result)) << "sent into a full queue";
    EXPECT_GT(queue.queries.load(), 1) << "the sender keeps asking while nobody reads";

    QueueGate again(queue.Query());
    std::thread reader([&] {
        std::this_thread::sleep_for(50ms);
        queue.queued = 10;
        again.Taken();
    });
    EXPECT_TRUE(ReturnsWithin(again, 5s, &result));
    EXPECT_TRUE(result);
    reader.join();
}

TEST(QueueGate, FramesTheAdapterNeverQueuedDoNotHoldTheSenderForever) {
    // Frames answered by the adapter itself or discarded (media down, device closed) are
    // counted as sent and never taken: the count drifts up until the adapter is asked.
    FakeQueue queue;
    QueueGate gate(queue.Query());
    for (int i = 0; i < 200; ++i) {
        bool result = false;
        ASSERT_TRUE(ReturnsWithin(gate, 5s, &result)) << "held at frame " << i;
        ASSERT_TRUE(result);
        gate.Sent();  // the adapter queued none of them
    }
    queue.open = false;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(gate.WaitForRoom()) << "no process holds the device: nothing is queued";
        gate.Sent();
    }
}

// A sender that must not wait (the thread of a quiet write) takes a frame only where the count
// shows room, and never while the gate does not know the queue.
TEST(QueueGate, ASenderThatMustNotWaitIsToldOfRoomByTheCountOnly) {
    FakeQueue queue;
    QueueGate gate(queue.Query());
    EXPECT_FALSE(gate.HasRoom()) << "the queue's size is not known yet";
    EXPECT_EQ(queue.queries.load(), 0) << "asking is the waiting sender's part";
    ASSERT_TRUE(gate.WaitForRoom());
    int sent = 0;
    while (gate.HasRoom()) {
        gate.Sent();
        ASSERT_LE(++sent, 48) << "more than the queue less its reads";
    }
    EXPECT_EQ(sent, 48);
    gate.Taken();
    EXPECT_TRUE(gate.HasRoom()) << "a read made room";
    gate.Reset();
    EXPECT_FALSE(gate.HasRoom()) << "an open or close makes the count unknown";
    ASSERT_TRUE(gate.WaitForRoom());
    gate.Stop();
    EXPECT_FALSE(gate.HasRoom());
}

TEST(QueueGate, StopReleasesAWaitingSender) {
    FakeQueue queue;
    queue.queued = 64;
    QueueGate gate(queue.Query());
    std::atomic<int> result{-1};
    std::thread sender([&] { result = gate.WaitForRoom() ? 1 : 0; });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(result.load(), -1);
    gate.Stop();
    sender.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(gate.WaitForRoom()) << "stopped for good";
}

}  // namespace
}  // namespace qevhost
