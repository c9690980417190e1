// Frames from the system to the process: the send handler's outcomes and the reads that take
// the frames, through the machine surface.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "tests/machine/frames_fixture.h"

namespace qev::test {
namespace {

using namespace std::chrono_literals;

TEST_F(FramePathTest, LengthBoundsOfTheSendHandler) {
    struct Case {
        size_t length;
        NDIS_STATUS status;
        bool captured;
    };
    const Case cases[] = {
        {13, NDIS_STATUS_FAILURE, false},
        {14, NDIS_STATUS_SUCCESS, true},
        {65535, NDIS_STATUS_SUCCESS, true},
        {65536, NDIS_STATUS_FAILURE, false},
    };
    uint32_t captured = 0;
    for (const Case& c : cases) {
        Bytes frame(c.length, 0x5A);
        EXPECT_EQ(Send(frame), c.status) << c.length;
        if (c.captured) {
            ++captured;
            Completion read = machine().Read(handle_, 65536);
            EXPECT_EQ(read.status, STATUS_SUCCESS);
            EXPECT_EQ(read.information, c.length);
            EXPECT_EQ(read.data, frame);
        }
    }
    EXPECT_EQ(Counter(OID_GEN_XMIT_OK), captured);
    EXPECT_EQ(Counter(OID_GEN_XMIT_ERROR), 0u);
}

TEST_F(FramePathTest, NothingIsCountedOrQueuedWhileClosedOrDisconnected) {
    // Disconnected media with the device open.
    ASSERT_EQ(Control(CtlSetMediaState, {0, 0, 0, 0}).status, STATUS_SUCCESS);
    EXPECT_EQ(Send(TestFrame(60)), NDIS_STATUS_SUCCESS);
    EXPECT_NE(StatusText().find("Tx=[0,0] Rx=[0,0] IrpQ=[0,0,16] PktQ=[0,0,64]"), std::string::npos)
        << StatusText();
    // The device closed (the close also disconnects).
    ASSERT_EQ(machine().Close(handle_), STATUS_SUCCESS);
    EXPECT_EQ(Send(TestFrame(60)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Counter(OID_GEN_XMIT_OK), 0u);
    EXPECT_EQ(Counter(OID_GEN_XMIT_ERROR), 0u);
    EXPECT_EQ(machine().PoolOf(Tag("QEV5")).total_allocations, 0u);
    handle_ = OpenDevice();
    EXPECT_NE(StatusText().find("PktQ=[0,0,64]"), std::string::npos);
}

TEST_F(FramePathTest, ChainThatDisagreesWithItsStatedLength) {
    struct Case {
        uint32_t stated;
        ULONG site;
    };
    for (Case c : {Case{80, kSiteSendBufferOverrun}, Case{120, kSiteSendChainShort}}) {
        PacketSpec packet;
        packet.buffers = {Bytes(60, 1), Bytes(40, 2)};
        packet.stated_length = c.stated;
        EXPECT_EQ(machine().Send(adapter_, packet), NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(ShowsSite(c.site)) << StatusText();
        EXPECT_EQ(Counter(OID_GEN_XMIT_OK), 0u);
        EXPECT_EQ(machine().PoolOf(Tag("QEV5")).live_blocks, 0);
    }
    // A chain of several buffers that agrees is captured whole, in order; an empty buffer in it
    // (whose address may be NULL) adds nothing.
    const std::vector<Bytes> chains[] = {
        {Bytes(14, 1), Bytes(1, 2), Bytes(45, 3)},
        {Bytes(14, 1), Bytes(), Bytes(1, 2), Bytes(), Bytes(45, 3)},
    };
    for (const std::vector<Bytes>& chain : chains) {
        SCOPED_TRACE(chain.size());
        PacketSpec packet;
        packet.buffers = chain;
        ASSERT_EQ(machine().Send(adapter_, packet), NDIS_STATUS_SUCCESS);
        Completion read = machine().Read(handle_, 1514);
        ASSERT_EQ(read.information, 60u);
        EXPECT_EQ(read.data[13], 1);
        EXPECT_EQ(read.data[14], 2);
        EXPECT_EQ(read.data[15], 3);
        EXPECT_EQ(read.data[59], 3);
    }
}

TEST_F(FramePathTest, FaultingOrUnmappableBufferEndsTheSendQuietly) {
    for (int variant = 0; variant < 2; ++variant) {
        PacketSpec packet;
        packet.buffers = {Bytes(14, 1), Bytes(46, 2)};
        (variant == 0 ? packet.faulting_buffer : packet.unmappable_buffer) = 1;
        EXPECT_EQ(machine().Send(adapter_, packet), NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(Counter(OID_GEN_XMIT_OK), 0u);
    EXPECT_EQ(machine().PoolOf(Tag("QEV5")).live_blocks, 0);
}

TEST_F(FramePathTest, AllocationFailureIsReportedAsResources) {
    machine().Faults().FailAllocationsOfTag(Tag("QEV5"));
    EXPECT_EQ(Send(TestFrame(60)), NDIS_STATUS_RESOURCES);
    machine().Faults().ClearAllocationFaults();
    EXPECT_EQ(Counter(OID_GEN_XMIT_OK), 0u);
}

TEST_F(FramePathTest, FullFrameQueueCountsTheNextFrameAsAnError) {
    for (uint32_t i = 0; i < 64; ++i) {
        ASSERT_EQ(Send(TestFrame(60, i)), NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(Send(TestFrame(60, 64)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Counter(OID_GEN_XMIT_OK), 64u);
    EXPECT_EQ(Counter(OID_GEN_XMIT_ERROR), 1u);
    EXPECT_EQ(machine().PoolOf(Tag("QEV5")).live_blocks, 64);
    // The queued frames come out oldest first; the 65th is gone.
    for (uint32_t i = 0; i < 64; ++i) {
        EXPECT_EQ(TagOf(machine().Read(handle_, 1514).data), i);
    }
    EXPECT_FALSE(machine().Read(handle_, 1514, {}, 0ms).completed);
}

TEST_F(FramePathTest, TwoWaitingReadsAndOneFrame) {
    RequestId first = machine().ReadAsync(handle_, 1514);
    RequestId second = machine().ReadAsync(handle_, 1514);
    EXPECT_TRUE(machine().Request(first).pending_returned);
    ASSERT_EQ(Send(TestFrame(98, 7)), NDIS_STATUS_SUCCESS);

    Completion served = machine().Request(first);
    ASSERT_TRUE(served.completed);
    EXPECT_EQ(served.status, STATUS_SUCCESS);
    EXPECT_EQ(served.information, 98u);
    EXPECT_EQ(served.boost, IO_NETWORK_INCREMENT);
    EXPECT_EQ(TagOf(served.data), 7u);
    EXPECT_FALSE(machine().Request(second).completed);
    // The frame passed through the frame queue on its way to the read.
    EXPECT_NE(StatusText().find("IrpQ=[1,2,16] PktQ=[0,1,64]"), std::string::npos)
        << StatusText();
}

TEST_F(FramePathTest, ReadOfAWaitingFrameCompletesAtOnceWithoutBoost) {
    ASSERT_EQ(Send(TestFrame(60, 3)), NDIS_STATUS_SUCCESS);
    Completion read = machine().Read(handle_, 1514);
    EXPECT_FALSE(read.pending_returned);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.dispatch_result, STATUS_SUCCESS);
    EXPECT_EQ(read.information, 60u);
    EXPECT_EQ(read.boost, IO_NO_INCREMENT);
    EXPECT_NE(StatusText().find("PktQ=[0,1,64]"), std::string::npos);
}

TEST_F(FramePathTest, FrameLongerThanTheReadIsDroppedNotTruncated) {
    struct Case {
        ULONG readLength;
        NTSTATUS status;
        ULONG_PTR information;
    };
    for (Case c : {Case{1500, STATUS_SUCCESS, 98}, Case{98, STATUS_SUCCESS, 98},
                   Case{60, STATUS_BUFFER_OVERFLOW, 0}}) {
        ASSERT_EQ(Send(TestFrame(98)), NDIS_STATUS_SUCCESS);
        Completion read = machine().Read(handle_, c.readLength);
        EXPECT_EQ(read.status, c.status) << c.readLength;
        // Served at once: the dispatch routine returns the status it placed in the request.
        EXPECT_FALSE(read.pending_returned);
        EXPECT_EQ(read.dispatch_result, c.status) << c.readLength;
        EXPECT_EQ(read.information, c.information);
        EXPECT_EQ(ShowsSite(kSiteReadBufferTooSmall), c.status == STATUS_BUFFER_OVERFLOW);
        // The frame is gone either way.
        RequestId next = machine().ReadAsync(handle_, 1514);
        EXPECT_FALSE(machine().Request(next).completed);
        ASSERT_TRUE(machine().Cancel(next));
    }
}

TEST_F(FramePathTest, CopyFaultIntoTheReadBufferLosesTheFrame) {
    ASSERT_EQ(Send(TestFrame(60)), NDIS_STATUS_SUCCESS);
    BufferOptions faulting;
    faulting.faulting = true;
    Completion read = machine().Read(handle_, 1514, faulting);
    EXPECT_EQ(read.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(read.information, 0u);
    EXPECT_TRUE(ShowsSite(kSiteReadCopyFault));
    EXPECT_EQ(machine().PoolOf(Tag("QEV5")).live_blocks, 0);
}

TEST_F(FramePathTest, RoutedFrameIsReadWithoutItsHeader) {
    // Point-to-point 10.0.0.1 <-> 10.0.0.2: the system addresses the remote side's MAC.
    ASSERT_EQ(Control(CtlSetPointToPoint, {10, 0, 0, 1, 10, 0, 0, 2}).status, STATUS_SUCCESS);
    Bytes packet(60, 0);
    packet[0] = 0x45;
    packet[59] = 0xEE;
    Bytes frame = EthernetFrame(kRemoteMac, kAdapterMac, kEtherIpv4, packet);
    ASSERT_EQ(frame.size(), 74u);
    ASSERT_EQ(Send(frame), NDIS_STATUS_SUCCESS);
    Completion read = machine().Read(handle_, 60);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.data, packet);
}

TEST_F(FramePathTest, SeventeenthWaitingReadIsRefused) {
    std::vector<RequestId> reads;
    for (int i = 0; i < 16; ++i) {
        reads.push_back(machine().ReadAsync(handle_, 1514));
        ASSERT_TRUE(machine().Request(reads.back()).pending_returned);
    }
    Completion refused = machine().Read(handle_, 1514);
    EXPECT_EQ(refused.status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(ShowsSite(kSiteReadNotQueued));
    EXPECT_NE(StatusText().find("IrpQ=[16,16,16]"), std::string::npos);
    // The close cancels all sixteen.
    ASSERT_EQ(machine().Close(handle_), STATUS_SUCCESS);
    for (RequestId id : reads) {
        EXPECT_EQ(machine().Request(id).status, STATUS_CANCELLED);
    }
    handle_ = OpenDevice();
}

TEST_F(FramePathTest, CancellingTheMiddleReadKeepsTheOthersInOrder) {
    RequestId first = machine().ReadAsync(handle_, 1514);
    RequestId middle = machine().ReadAsync(handle_, 1514);
    RequestId last = machine().ReadAsync(handle_, 1514);
    ASSERT_TRUE(machine().Cancel(middle));
    Completion cancelled = machine().Request(middle);
    EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
    EXPECT_EQ(cancelled.information, 0u);
    EXPECT_FALSE(machine().Cancel(middle));  // once only

    ASSERT_EQ(Send(TestFrame(60, 1)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Send(TestFrame(60, 2)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(TagOf(machine().Request(first).data), 1u);
    EXPECT_EQ(TagOf(machine().Request(last).data), 2u);
}

TEST_F(FramePathTest, ReadRequestsThatCannotBeServed) {
    struct Case {
        const char* what;
        BufferOptions options;
        ULONG site;
        NTSTATUS status;
    };
    BufferOptions none, unmappable;
    none.no_buffer = true;
    unmappable.unmappable = true;
    for (const Case& c :
         {Case{"no buffer", none, kSiteReadNoBuffer, STATUS_INVALID_PARAMETER},
          Case{"unmappable", unmappable, kSiteReadUnmappable, STATUS_INSUFFICIENT_RESOURCES}}) {
        Completion read = machine().Read(handle_, 1514, c.options);
        EXPECT_EQ(read.status, c.status) << c.what;
        EXPECT_EQ(read.information, 0u);
        EXPECT_TRUE(ShowsSite(c.site)) << c.what;
    }
    // An inactive adapter (powered down) refuses reads even with frames queued.
    ASSERT_EQ(Send(TestFrame(60)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(machine().SetOid(adapter_, OID_PNP_SET_POWER, {4, 0, 0, 0}).status,
              NDIS_STATUS_SUCCESS);
    Completion read = machine().Read(handle_, 1514);
    EXPECT_EQ(read.status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(ShowsSite(kSiteReadInactive));
}

TEST_F(FramePathTest, CloseCancelsReadsAndFreesQueuedAndInjectedFrames) {
    // Two injected answers wait for the DPC (manual mode): ARP for the DHCP server.
    ASSERT_EQ(Control(CtlSetDhcpServer, Hex("0A000002 FFFFFF00 0A000001 00000E10")).status,
              STATUS_SUCCESS);
    Bytes arp = ArpRequest(kAdapterMac, Ip4("10.0.0.2"), Ip4("10.0.0.1"));
    ASSERT_EQ(Send(arp), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Send(arp), NDIS_STATUS_SUCCESS);
    for (uint32_t i = 0; i < 5; ++i) {
        ASSERT_EQ(Send(TestFrame(60, i)), NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(machine().PoolOf(Tag("QEV5")).live_blocks, 5);
    EXPECT_EQ(machine().PoolOf(Tag("QEVI")).live_blocks, 2);
    ASSERT_EQ(machine().Close(handle_), STATUS_SUCCESS);
    EXPECT_EQ(machine().PoolOf(Tag("QEV5")).live_blocks, 0);
    EXPECT_EQ(machine().PoolOf(Tag("QEVI")).live_blocks, 0);
    machine().RunQueuedDpcs();
    EXPECT_TRUE(machine().Received(adapter_).empty());  // freed, never indicated

    // High-water marks survive the flush.
    handle_ = OpenDevice();
    std::string text = StatusText();
    EXPECT_NE(text.find("PktQ=[0,5,64] InjQ=[0,2,16]"), std::string::npos) << text;

    // Three waiting reads, then the close.
    std::vector<RequestId> reads;
    for (int i = 0; i < 3; ++i) {
        reads.push_back(machine().ReadAsync(handle_, 1514));
    }
    ASSERT_EQ(machine().Close(handle_), STATUS_SUCCESS);
    for (RequestId id : reads) {
        Completion c = machine().Request(id);
        EXPECT_EQ(c.status, STATUS_CANCELLED);
        EXPECT_EQ(c.information, 0u);
    }
    handle_ = OpenDevice();
    EXPECT_NE(StatusText().find("IrpQ=[0,3,16]"), std::string::npos) << StatusText();
}

// Senders on several processors, a reader keeping reads waiting and a canceller, all at once.
class FramePathRaceTest : public FramePathTest {
  protected:
    MachineOptions Options() const override { return ThreadedOptions(); }

    // Runs `senderCount` senders at DISPATCH_LEVEL against a reader and a canceller that cancels
    // every `cancelStride`-th read; with a single sender the counters are exact and every frame
    // must be accounted for by them. Adds to *deliveredFrames what the reads delivered.
    void Race(int senderCount, size_t cancelStride = 3, size_t* deliveredFrames = nullptr) {
        const uint32_t txOkBefore = Counter(OID_GEN_XMIT_OK);
        const uint32_t txErrorsBefore = Counter(OID_GEN_XMIT_ERROR);
        constexpr uint32_t kFramesPerSender = 1500;
        constexpr int kReadsInFlight = 8;

        std::mutex mutex;
        std::set<uint32_t> delivered;
        std::set<RequestId> completedIds;
        std::vector<RequestId> unboostedAfterWaiting;
        std::atomic<int> completions{0}, cancelled{0}, duplicates{0};
        std::atomic<bool> stop{false};
        std::vector<RequestId> issued;
        std::mutex issuedMutex;

        std::function<void(const Completion&)> done = [&](const Completion& c) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!completedIds.insert(c.id).second) {
                ++duplicates;
            }
            ++completions;
            if (c.status == STATUS_CANCELLED) {
                ++cancelled;
            } else if (c.status == STATUS_SUCCESS) {
                if (!delivered.insert(TagOf(c.data)).second) {
                    ++duplicates;
                }
                // Only a read served at once, from a frame already waiting, goes without the
                // boost: one that waited was served from the send path, also when a read under
                // cancellation was ahead of it.
                if (c.boost != IO_NETWORK_INCREMENT && !c.during_dispatch) {
                    unboostedAfterWaiting.push_back(c.id);
                }
            }
        };

        // The senders start once the first reads wait, so that every round delivers frames.
        std::atomic<bool> readsWaiting{false};
        std::thread reader([&] {
            while (!stop) {
                long outstanding;
                {
                    std::lock_guard<std::mutex> lock(issuedMutex);
                    // A read may complete inside ReadAsync, before it is listed as issued.
                    outstanding = long(issued.size()) - long(completions.load());
                }
                if (outstanding < kReadsInFlight) {
                    RequestId id = machine().ReadAsync(handle_, 1514, done);
                    std::lock_guard<std::mutex> lock(issuedMutex);
                    issued.push_back(id);
                } else {
                    readsWaiting = true;
                    std::this_thread::yield();
                }
            }
        });
        std::thread canceller([&] {
            size_t next = 0;
            while (!stop) {
                RequestId id = 0;
                {
                    std::lock_guard<std::mutex> lock(issuedMutex);
                    if (next < issued.size()) {
                        id = issued[next];
                        next += cancelStride;
                    }
                }
                if (id != 0) {
                    machine().Cancel(id);
                } else {
                    std::this_thread::yield();
                }
            }
        });
        std::vector<std::thread> senders;
        for (int s = 0; s < senderCount; ++s) {
            senders.emplace_back([&, s] {
                while (!readsWaiting) {
                    std::this_thread::yield();
                }
                for (uint32_t i = 0; i < kFramesPerSender; ++i) {
                    Send(TestFrame(60 + (i % 40), uint32_t(s) << 24 | i), DISPATCH_LEVEL);
                }
            });
        }
        for (auto& t : senders) {
            t.join();
        }
        stop = true;
        reader.join();
        canceller.join();

        // The counters are statistics: increments on several processors at once may be lost, so
        // they can only fall short of what was sent.
        uint32_t txOk = Counter(OID_GEN_XMIT_OK) - txOkBefore;
        uint32_t txErrors = Counter(OID_GEN_XMIT_ERROR) - txErrorsBefore;
        EXPECT_LE(txOk + txErrors, senderCount * kFramesPerSender);
        if (senderCount == 1) {
            EXPECT_EQ(txOk + txErrors, kFramesPerSender);
        }

        // Every frame queued and not delivered is still on the queue, to be freed by the flush.
        int64_t queued = machine().PoolOf(Tag("QEV5")).live_blocks;
        // The close flushes the rest: every waiting read completes, queued frames are freed.
        ASSERT_EQ(machine().Close(handle_), STATUS_SUCCESS);
        handle_ = 0;
        EXPECT_EQ(duplicates.load(), 0);
        EXPECT_EQ(size_t(completions.load()), issued.size());
        // A round issues more reads than the machine keeps records of: what the test needs it
        // took from the callbacks.
        std::vector<RequestId> neverCompleted;
        for (RequestId id : issued) {
            if (completedIds.count(id) == 0) {
                neverCompleted.push_back(id);
            }
        }
        EXPECT_TRUE(neverCompleted.empty()) << CountAndFirstFew(neverCompleted);
        EXPECT_TRUE(unboostedAfterWaiting.empty()) << CountAndFirstFew(unboostedAfterWaiting);
        EXPECT_LE(int64_t(delivered.size()) + queued, int64_t(senderCount * kFramesPerSender));
        for (uint32_t tag : delivered) {
            EXPECT_LT(tag >> 24, uint32_t(senderCount));
            EXPECT_LT(tag & 0xFFFFFF, kFramesPerSender);
        }
        EXPECT_EQ(machine().PoolOf(Tag("QEV5")).live_blocks, 0);
        // With every read cancelled at once, a round may go by without a delivery.
        if (cancelStride > 1) {
            EXPECT_GT(delivered.size(), 0u);
        }
        if (deliveredFrames != nullptr) {
            *deliveredFrames += delivered.size();
        }
        if (senderCount == 1) {
            EXPECT_EQ(int64_t(delivered.size()) + queued, int64_t(txOk));
        }
    }
};

TEST_F(FramePathRaceTest, OneSenderEveryFrameAccountedFor) {
    for (int round = 0; round < 5; ++round) {
        Race(1);
        handle_ = OpenDevice();
        ASSERT_EQ(Control(CtlSetMediaState, {1, 0, 0, 0}).status, STATUS_SUCCESS);
    }
}

TEST_F(FramePathRaceTest, ManySendersEveryReadCompletesOnce) {
    for (int round = 0; round < 5; ++round) {
        Race(3);
        handle_ = OpenDevice();
        ASSERT_EQ(Control(CtlSetMediaState, {1, 0, 0, 0}).status, STATUS_SUCCESS);
    }
}

// Every read cancelled as soon as it is issued: reads keep arriving behind reads under
// cancellation, while frames wait for them.
TEST_F(FramePathRaceTest, ReadsBehindReadsUnderCancellation) {
    size_t delivered = 0;
    for (int round = 0; round < 30; ++round) {
        Race(3, 1, &delivered);
        handle_ = OpenDevice();
        ASSERT_EQ(Control(CtlSetMediaState, {1, 0, 0, 0}).status, STATUS_SUCCESS);
    }
    EXPECT_GT(delivered, 0u);
}

}  // namespace
}  // namespace qev::test
