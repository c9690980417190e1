// Halting an adapter, and shutting the system down with it running: waiting reads end as
// cancelled, queued frames are freed, the halt shows in every status text, and nothing of the
// adapter is left.
#include "tests/machine/device_test_support.h"

namespace qev::test {
namespace {

class HaltSequenceTest : public DeviceTest {};

TEST_F(HaltSequenceTest, WaitingReadsCompleteAsCancelled) {
    AdapterId id = StartAdapter();
    FileHandle handle = OpenDevice();
    RequestId first = machine().ReadAsync(handle, 1514);
    RequestId second = machine().ReadAsync(handle, 60);
    ASSERT_FALSE(machine().Request(first).completed);
    ASSERT_FALSE(machine().Request(second).completed);

    machine().HaltAdapter(id);
    for (RequestId r : {first, second}) {
        Completion c = machine().Request(r);
        EXPECT_TRUE(c.completed);
        EXPECT_TRUE(c.pending_returned);
        EXPECT_EQ(c.status, STATUS_CANCELLED);
        EXPECT_EQ(c.information, 0u);
    }
    EXPECT_EQ(machine().PendingRequests(), 0u);
    EXPECT_TRUE(machine().Devices().empty());
}

TEST_F(HaltSequenceTest, QueuedFramesAreFreedUndelivered) {
    AdapterId id = StartAdapter({{"MediaStatus", RegistryValue::Integer(1)}});
    FileHandle handle = OpenDevice();
    for (uint8_t i = 0; i < 5; ++i) {
        ASSERT_EQ(SendFrame(id, PlainFrame(100, i)), NDIS_STATUS_SUCCESS);
    }
    ASSERT_EQ(FieldOf(StatusText(handle), "PktQ"), "5,5,64");
    ASSERT_EQ(machine().PoolOf(Tag("QEV5")).live_blocks, 5);

    machine().HaltAdapter(id);
    EXPECT_EQ(machine().PoolOf(Tag("QEV5")).live_blocks, 0);
    EXPECT_EQ(machine().PoolOf(Tag("QEVA")).live_blocks, 1) << "only the directory remains";
}

TEST_F(HaltSequenceTest, EveryHaltShowsInTheOtherAdaptersText) {
    AdapterId first = StartAdapter({}, kGuid);
    StartAdapter({}, kOtherGuid);
    FileHandle other = OpenDevice(kOtherGuid);
    ASSERT_EQ(ErrorFieldOf(StatusText(other)), "(null)/0");

    machine().HaltAdapter(first);
    std::string text = StatusText(other);
    EXPECT_EQ(SiteOf(text), long(kSiteAdapterHalt)) << text;
    EXPECT_NE(ErrorFieldOf(text).find("qevdrvr"), std::string::npos) << text;
    // The halted adapter's device went away; a new adapter of its name starts.
    EXPECT_EQ(DevicesNamed(kGuid), 0u);
    StartAdapter({}, kGuid);
    EXPECT_EQ(DevicesNamed(kGuid), 1u);
}

TEST_F(HaltSequenceTest, ShutdownRunsTheSameTeardown) {
    int64_t before = machine().LiveBlocks();
    AdapterId id = StartAdapter({{"MediaStatus", RegistryValue::Integer(1)}});
    FileHandle handle = OpenDevice();
    RequestId waiting = machine().ReadAsync(handle, 1514);
    ASSERT_FALSE(machine().Request(waiting).completed);

    machine().Shutdown();
    AdapterInfo info = machine().Adapter(id);
    EXPECT_TRUE(info.shut_down);
    EXPECT_FALSE(info.shutdown_handler_registered);
    Completion cancelled = machine().Request(waiting);
    EXPECT_TRUE(cancelled.completed);
    EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
    EXPECT_TRUE(machine().Devices().empty());
    EXPECT_EQ(machine().LiveBlocks(), before);
    // The system is going down: nothing more reaches the adapter.
    EXPECT_EQ(SendFrame(id, PlainFrame(64)), NDIS_STATUS_FAILURE);
    EXPECT_TRUE(machine().Violations().empty()) << ::testing::PrintToString(machine().Violations());
}

// On the crash path the shutdown handler runs at HIGH_LEVEL: there the adapter only goes quiet.
// It may not sleep, wait, take a lock or free anything; no frame is queued or delivered after
// it, and what it held goes down with the machine.
TEST_F(HaltSequenceTest, CrashShutdownOnlyMarksTheAdapterInactive) {
    AdapterId id = StartAdapter({{"MediaStatus", RegistryValue::Integer(1)}});
    FileHandle handle = OpenDevice();
    ASSERT_EQ(Control(handle, CtlSetDhcpServer,
                      Concat({Ip("10.9.0.2"), Ip("255.255.255.0"), Ip("10.9.0.1"), Le32(600)}))
                  .status,
              STATUS_SUCCESS);
    // An answer waits for the injection DPC, and a read waits for a frame.
    ASSERT_EQ(SendFrame(id, ArpRequest(Mac{0x00, 0xFF, 0x0A, 0x1B, 0x2C, 0x3D}, Ip4("10.9.0.2"),
                                       Ip4("10.9.0.1"))),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(machine().QueuedDpcs(), 1u);
    RequestId waiting = machine().ReadAsync(handle, 1514);
    ASSERT_FALSE(machine().Request(waiting).completed);
    int64_t blocks = machine().LiveBlocks();

    machine().Shutdown(ShutdownPath::Crash);
    EXPECT_TRUE(machine().Violations().empty()) << ::testing::PrintToString(machine().Violations());
    EXPECT_TRUE(machine().Adapter(id).shut_down);
    EXPECT_EQ(machine().LiveBlocks(), blocks) << "nothing is freed at HIGH_LEVEL";

    // The queued DPC indicates nothing, the waiting read gets nothing, and the device takes no
    // new work.
    machine().RunQueuedDpcs();
    EXPECT_TRUE(machine().Received(id).empty());
    EXPECT_FALSE(machine().Request(waiting).completed);
    EXPECT_EQ(machine().Write(handle, PlainFrame(60)).status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(machine().Read(handle, 1514).status, STATUS_NO_SUCH_DEVICE);
    EXPECT_TRUE(machine().Received(id).empty());
    EXPECT_EQ(SendFrame(id, PlainFrame(64)), NDIS_STATUS_FAILURE);
    EXPECT_FALSE(machine().Request(waiting).completed);
    EXPECT_TRUE(machine().Violations().empty()) << ::testing::PrintToString(machine().Violations());
    // The fixture's unload then discards what the driver held, without calling it.
}

TEST_F(HaltSequenceTest, ShutdownEndsEveryRunningAdapter) {
    int64_t before = machine().LiveBlocks();
    AdapterId first = StartAdapter({}, kGuid);
    AdapterId second = StartAdapter({}, kOtherGuid);
    machine().HaltAdapter(second);
    machine().Shutdown();
    EXPECT_TRUE(machine().Adapter(first).shut_down);
    EXPECT_TRUE(machine().Devices().empty());
    EXPECT_EQ(machine().LiveBlocks(), before);
}

}  // namespace
}  // namespace qev::test
