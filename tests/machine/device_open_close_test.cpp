// Open and close of the control device: one handle at a time, settings that never outlive a
// handle, waiting reads cancelled and the media disconnected by the close, and requests turned
// away once the adapter is going.
#include <chrono>

#include "tests/machine/device_test_support.h"

namespace qev::test {
namespace {

class DeviceOpenCloseTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        adapter_ = StartAdapter();
    }
    // Routed mode shows in writes: a bare 20-byte IPv4 packet gains a 14-byte header.
    size_t IndicatedLengthOfWrite(FileHandle handle) {
        Bytes packet(20, 0);
        packet[0] = 0x45;
        machine().TakeReceived(adapter_);
        EXPECT_EQ(machine().Write(handle, packet).status, STATUS_SUCCESS);
        std::vector<ReceivedFrame> received = machine().TakeReceived(adapter_);
        return received.size() == 1 ? received[0].Frame().size() : 0;
    }
    NTSTATUS ConfigureEverything(FileHandle handle) {
        NTSTATUS a =
            Control(handle, CtlSetPointToPoint, Concat({Ip("10.3.0.2"), Ip("10.3.0.1")})).status;
        NTSTATUS b =
            Control(handle, CtlSetDhcpServer,
                    Concat({Ip("10.4.0.2"), Ip("255.255.255.0"), Ip("10.4.0.1"), Le32(3600)}))
                .status;
        return a != STATUS_SUCCESS ? a : b;
    }
    bool DhcpServerOn(FileHandle handle) {
        return Control(handle, CtlSetDhcpOptions, DhcpOption(15, {'x'})).status == STATUS_SUCCESS;
    }
    AdapterId adapter_ = 0;
};

TEST_F(DeviceOpenCloseTest, OneHandleAtATime) {
    FileHandle first = OpenDevice();
    FileHandle second = 0;
    EXPECT_EQ(machine().Open(LinkNameOf(kGuid), Identity::Administrator, &second),
              STATUS_UNSUCCESSFUL);
    std::string text = StatusText(first);
    EXPECT_EQ(SiteOf(text), long(kSiteOpenRefused)) << text;
    EXPECT_NE(text.find(" #O=1 "), std::string::npos) << text;

    ASSERT_EQ(machine().Close(first), STATUS_SUCCESS);
    FileHandle third = OpenDevice();
    EXPECT_NE(StatusText(third).find(" #O=2 "), std::string::npos);
}

TEST_F(DeviceOpenCloseTest, RefusedOpenKeepsTheHoldersSettings) {
    FileHandle holder = OpenDevice();
    ASSERT_EQ(ConfigureEverything(holder), STATUS_SUCCESS);
    FileHandle intruder = 0;
    ASSERT_EQ(machine().Open(LinkNameOf(kGuid), Identity::Administrator, &intruder),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(IndicatedLengthOfWrite(holder), 34u);
    EXPECT_TRUE(DhcpServerOn(holder));
}

TEST_F(DeviceOpenCloseTest, SettingsEndWithTheHandle) {
    FileHandle handle = OpenDevice();
    ASSERT_EQ(ConfigureEverything(handle), STATUS_SUCCESS);
    ASSERT_EQ(IndicatedLengthOfWrite(handle), 34u);
    ASSERT_TRUE(DhcpServerOn(handle));

    ASSERT_EQ(machine().Close(handle), STATUS_SUCCESS);
    handle = OpenDevice();
    EXPECT_EQ(IndicatedLengthOfWrite(handle), 20u) << "routed mode is off";
    EXPECT_FALSE(DhcpServerOn(handle));
    EXPECT_EQ(SiteOf(StatusText(handle)), long(kSiteSetDhcpOptionsRefused));
}

TEST_F(DeviceOpenCloseTest, CloseCancelsWaitingReadsBeforeItCompletes) {
    FileHandle handle = OpenDevice();
    RequestId first = machine().ReadAsync(handle, 1514);
    RequestId second = machine().ReadAsync(handle, 1514);
    ASSERT_EQ(machine().PendingRequests(), 2u);
    ASSERT_EQ(machine().Close(handle), STATUS_SUCCESS);
    for (RequestId r : {first, second}) {
        Completion c = machine().Request(r);
        EXPECT_TRUE(c.completed);
        EXPECT_EQ(c.status, STATUS_CANCELLED);
        EXPECT_EQ(c.information, 0u);
    }
    EXPECT_EQ(machine().PendingRequests(), 0u);
}

// The last handle's cleanup comes first and the close only after every request of the file has
// completed. With the media down no frame comes, so the cleanup itself ends the waiting reads.
TEST_F(DeviceOpenCloseTest, CleanupEndsTheWaitingReadsSoTheCloseCanFollow) {
    FileHandle handle = OpenDevice();
    RequestId first = machine().ReadAsync(handle, 1514);
    RequestId second = machine().ReadAsync(handle, 60);
    ASSERT_EQ(SendFrame(adapter_, PlainFrame(60)), NDIS_STATUS_SUCCESS);  // dropped: media down
    ASSERT_EQ(machine().PendingRequests(), 2u);

    Completion cleanup = machine().SendRequest(handle, IRP_MJ_CLEANUP);
    EXPECT_TRUE(cleanup.completed);
    EXPECT_EQ(cleanup.status, STATUS_SUCCESS);
    EXPECT_EQ(cleanup.information, 0u);
    for (RequestId r : {first, second}) {
        Completion c = machine().Request(r);
        EXPECT_TRUE(c.completed);
        EXPECT_TRUE(c.pending_returned);
        EXPECT_EQ(c.status, STATUS_CANCELLED);
        EXPECT_EQ(c.information, 0u);
    }
    EXPECT_EQ(machine().PendingRequests(), 0u);

    // The handle is not closed yet: the device stays held until its close.
    FileHandle early = 0;
    EXPECT_EQ(machine().Open(LinkNameOf(kGuid), Identity::Administrator, &early),
              STATUS_UNSUCCESSFUL);
    ASSERT_EQ(machine().Close(handle), STATUS_SUCCESS);
    FileHandle next = 0;
    ASSERT_EQ(machine().Open(LinkNameOf(kGuid), Identity::Administrator, &next), STATUS_SUCCESS);
    EXPECT_NE(StatusText(next).find(" #O=2 "), std::string::npos);
    // The next holder's reads wait as usual.
    RequestId waiting = machine().ReadAsync(next, 1514);
    EXPECT_FALSE(machine().Request(waiting).completed);
}

TEST_F(DeviceOpenCloseTest, ClosingAHandleWithAReadWaitingFreesTheDeviceForTheNextOpen) {
    // The process closes its handle while a read waits (media down, no frames): the machine
    // sends the cleanup at once, and the close only once that read has completed.
    FileHandle handle = OpenDevice();
    RequestId waiting = machine().ReadAsync(handle, 1514);
    ASSERT_FALSE(machine().Request(waiting).completed);
    EXPECT_EQ(machine().Close(handle), STATUS_SUCCESS);
    Completion read = machine().Request(waiting);
    EXPECT_TRUE(read.completed);
    EXPECT_EQ(read.status, STATUS_CANCELLED);
    EXPECT_EQ(machine().StateOfFile(handle), FileState::Closed);
    FileHandle next = 0;
    ASSERT_EQ(machine().Open(LinkNameOf(kGuid), Identity::Administrator, &next), STATUS_SUCCESS);
    EXPECT_NE(StatusText(next).find(" #O=2 "), std::string::npos);
}

// A read issued before the last handle went (on another thread, or overlapped) can reach the
// driver after the file's cleanup. It ends at once: queued, nothing would end it with the media
// down, its file's close would wait for it for good, and the device would stay held. Nor does
// it take a frame that waits: nobody is left to read it.
TEST_F(DeviceOpenCloseTest, AReadArrivingAfterTheCleanupEndsAtOnce) {
    struct Case {
        const char* name;
        bool frameWaiting;
    };
    const Case cases[] = {{"nothing waiting, media down", false}, {"a frame waiting", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileHandle handle = OpenDevice();
        if (c.frameWaiting) {
            ASSERT_EQ(Control(handle, CtlSetMediaState, Le32(1)).status, STATUS_SUCCESS);
            ASSERT_EQ(SendFrame(adapter_, PlainFrame(60)), NDIS_STATUS_SUCCESS);
            ASSERT_EQ(FieldOf(StatusText(handle), "PktQ").substr(0, 2), "1,");
        }
        // The reading thread holds the file; the closing thread's close sends the cleanup only.
        ASSERT_TRUE(machine().ReferenceFile(handle));
        ASSERT_EQ(machine().Close(handle), STATUS_SUCCESS);
        ASSERT_EQ(machine().StateOfFile(handle), FileState::ClosePending);

        Completion late = machine().Read(handle, 1514, {}, std::chrono::seconds(5));
        EXPECT_TRUE(late.completed);
        EXPECT_FALSE(late.pending_returned);
        EXPECT_EQ(late.status, STATUS_FILE_CLOSED);
        EXPECT_EQ(late.information, 0u);
        EXPECT_EQ(machine().PendingRequests(), 0u);

        // Once the reading thread lets go, the close follows and the device is free.
        machine().DereferenceFile(handle);
        ASSERT_TRUE(machine().WaitForClose(handle, std::chrono::seconds(10)));
        FileHandle next = 0;
        ASSERT_EQ(machine().Open(LinkNameOf(kGuid), Identity::Administrator, &next),
                  STATUS_SUCCESS);
        std::string text = StatusText(next);
        EXPECT_EQ(FieldOf(text, "PktQ").substr(0, 2), "0,") << "the close dropped the frame";
        EXPECT_EQ(SiteOf(text), 0) << "a late read is no failure";
        // The next holder's reads wait as usual.
        RequestId waiting = machine().ReadAsync(next, 1514);
        EXPECT_FALSE(machine().Request(waiting).completed);
        ASSERT_EQ(machine().Close(next), STATUS_SUCCESS);
        EXPECT_EQ(machine().Request(waiting).status, STATUS_CANCELLED);
    }
}

TEST_F(DeviceOpenCloseTest, CloseDropsQueuedFrames) {
    FileHandle handle = OpenDevice();
    ASSERT_EQ(Control(handle, CtlSetMediaState, Le32(1)).status, STATUS_SUCCESS);
    for (uint8_t i = 0; i < 3; ++i) {
        ASSERT_EQ(SendFrame(adapter_, PlainFrame(90, i)), NDIS_STATUS_SUCCESS);
    }
    ASSERT_EQ(machine().PoolOf(Tag("QEV5")).live_blocks, 3);
    ASSERT_EQ(machine().Close(handle), STATUS_SUCCESS);
    EXPECT_EQ(machine().PoolOf(Tag("QEV5")).live_blocks, 0);
    handle = OpenDevice();
    EXPECT_EQ(FieldOf(StatusText(handle), "PktQ"), "0,3,64");
}

TEST_F(DeviceOpenCloseTest, CloseDisconnectsUnlessAlwaysConnected) {
    struct Case {
        bool alwaysConnected;
        std::vector<NDIS_STATUS> indications;
    };
    const Case cases[] = {
        {false, {NDIS_STATUS_MEDIA_CONNECT, NDIS_STATUS_MEDIA_DISCONNECT}},
        {true, {}},
    };
    machine().HaltAdapter(adapter_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alwaysConnected);
        Registry values;
        if (c.alwaysConnected) {
            values["MediaStatus"] = RegistryValue::Integer(1);
        }
        AdapterId id = StartAdapter(values);
        FileHandle handle = OpenDevice();
        ASSERT_EQ(Control(handle, CtlSetMediaState, Le32(1)).status, STATUS_SUCCESS);
        ASSERT_EQ(machine().Close(handle), STATUS_SUCCESS);
        std::vector<NDIS_STATUS> seen;
        for (const StatusIndication& s : machine().StatusIndications(id)) {
            seen.push_back(s.status);
        }
        EXPECT_EQ(seen, c.indications);
        EXPECT_EQ(
            QueryWord(id, OID_GEN_MEDIA_CONNECT_STATUS),
            uint32_t(c.alwaysConnected ? NdisMediaStateConnected : NdisMediaStateDisconnected));
        machine().HaltAdapter(id);
    }
}

TEST_F(DeviceOpenCloseTest, RequestsAreTurnedAwayOnceTheAdapterGoes) {
    FileHandle handle = OpenDevice();
    struct Seen {
        NTSTATUS open = 0, read = 0, write = 0, control = 0, cleanup = 0, close = 0;
        bool ran = false;
    } seen;
    // The waiting read is cancelled by the halt itself; its completion runs while the adapter is
    // halting, with no adapter left for the device in the directory.
    machine().ReadAsync(handle, 1514, [&](const Completion& c) {
        EXPECT_EQ(c.status, STATUS_CANCELLED);
        FileHandle other = 0;
        seen.open = machine().Open(LinkNameOf(kGuid), Identity::Administrator, &other);
        seen.read = machine().Read(handle, 1514).status;
        seen.write = machine().Write(handle, PlainFrame(60)).status;
        seen.control = machine().DeviceControl(handle, CtlGetMtu, {}, 4).status;
        seen.cleanup = machine().SendRequest(handle, IRP_MJ_CLEANUP).status;
        seen.close = machine().Close(handle);
        seen.ran = true;
    });
    machine().HaltAdapter(adapter_);
    ASSERT_TRUE(seen.ran);
    EXPECT_EQ(seen.open, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(seen.read, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(seen.write, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(seen.control, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(seen.cleanup, STATUS_SUCCESS);
    EXPECT_EQ(seen.close, STATUS_SUCCESS);
    // None of these recorded a site: the halt's own 603 is the last.
    StartAdapter({}, kOtherGuid);
    FileHandle otherHandle = OpenDevice(kOtherGuid);
    EXPECT_EQ(SiteOf(StatusText(otherHandle)), long(kSiteAdapterHalt));
}

}  // namespace
}  // namespace qev::test
