// The media state that NDIS is told: one indication and one completion per change, the whole
// byte compared, and nothing at all while the registry pins the media connected.
#include "tests/machine/device_test_support.h"

namespace qev::test {
namespace {

// Changes the media state through the device's control code, by closing the device and by halting
// the adapter, and compares the recorded indications and the queried connect status after each.
// The machine's record of indications grows for as long as the adapter exists, so a test that goes
// step by step has to look only at what was added since the last look. Tests with MediaStatus set
// to 1 make the same calls and expect them to succeed without any effect on the media.
class MediaStateTest : public DeviceTest {
  protected:
    // Gives the codes in the order they were recorded and checks on the way that each indication
    // was completed, so callers need not test that pairing themselves.
    std::vector<NDIS_STATUS> Indications(AdapterId id) {
        std::vector<NDIS_STATUS> codes;
        for (const StatusIndication& s : machine().StatusIndications(id)) {
            EXPECT_TRUE(s.completed);
            codes.push_back(s.status);
        }
        return codes;
    }
    bool Connected(AdapterId id) {
        return QueryWord(id, OID_GEN_MEDIA_CONNECT_STATUS) == uint32_t(NdisMediaStateConnected);
    }
};

constexpr NDIS_STATUS kUp = NDIS_STATUS_MEDIA_CONNECT;
constexpr NDIS_STATUS kDown = NDIS_STATUS_MEDIA_DISCONNECT;

TEST_F(MediaStateTest, EachChangeIsIndicatedOnce) {
    struct Step {
        Bytes input;  // CtlSetMediaState input; empty: close and reopen the device
        std::vector<NDIS_STATUS> indicated;  // by this step
        bool connected;
    };
    // The rows depend on their order, since each is judged against the state the one before left.
    // Going from 1 to 2 is indicated although the media was connected already. {0, 1, 0, 0} would
    // be 256 as a word but disconnects, because its first byte is zero. A fifth byte does no harm,
    // while three bytes are refused although the first would be enough to decide.
    const Step steps[] = {
        {{1, 0, 0, 0}, {kUp}, true},
        {{1, 0, 0, 0}, {}, true},
        {{2, 0, 0, 0}, {kUp}, true},     // another non-zero byte is another state
        {{0, 1, 0, 0}, {kDown}, false},  // only the first byte counts
        {{0, 0, 0, 0}, {}, false},
        {{}, {}, false},  // closing a disconnected device says nothing
        {{0xFF, 0, 0, 0, 9}, {kUp}, true},
        {{}, {kDown}, false},    // closing a connected one disconnects it
        {{1, 2, 3}, {}, false},  // refused: too short
    };
    AdapterId id = StartAdapter();
    EXPECT_FALSE(Connected(id));
    FileHandle handle = OpenDevice();
    size_t seen = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (step.input.empty()) {
            ASSERT_EQ(machine().Close(handle), STATUS_SUCCESS);
            handle = OpenDevice();
        } else {
            Completion c = Control(handle, CtlSetMediaState, step.input);
            EXPECT_EQ(c.status, step.input.size() < 4 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS);
        }
        std::vector<NDIS_STATUS> all = Indications(id);
        // Without this check a record that had shrunk would put the start of the range below past
        // its end.
        ASSERT_GE(all.size(), seen);
        EXPECT_EQ(std::vector<NDIS_STATUS>(all.begin() + long(seen), all.end()), step.indicated);
        seen = all.size();
        EXPECT_EQ(Connected(id), step.connected);
    }
    // The site is read through the handle reopened one step earlier; the refused request was made
    // on that same handle.
    EXPECT_EQ(SiteOf(StatusText(handle)), long(kSiteSetMediaStateTooShort));
}

TEST_F(MediaStateTest, DisconnectedMediaDropsTheSystemsFrames) {
    AdapterId id = StartAdapter();
    FileHandle handle = OpenDevice();
    // The sender is told of success although the frame is dropped; only the status text shows that
    // it was neither counted nor queued.
    EXPECT_EQ(SendFrame(id, PlainFrame(60)), NDIS_STATUS_SUCCESS);
    std::string text = StatusText(handle);
    EXPECT_EQ(FieldOf(text, "Tx"), "0,0");
    EXPECT_EQ(FieldOf(text, "PktQ"), "0,0,64");
    // With the media connected the same frame is kept, and as no read is waiting for it, it stays
    // in the queue: 0,0,64 becomes 1,1,64.
    ASSERT_EQ(Control(handle, CtlSetMediaState, Le32(1)).status, STATUS_SUCCESS);
    EXPECT_EQ(SendFrame(id, PlainFrame(60)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(FieldOf(StatusText(handle), "PktQ"), "1,1,64");
}

TEST_F(MediaStateTest, AlwaysConnectedNeverIndicates) {
    AdapterId id = StartAdapter({{"MediaStatus", RegistryValue::Integer(1)}});
    FileHandle handle = OpenDevice();
    EXPECT_TRUE(Connected(id));
    // The sequence would connect, change and disconnect an adapter that is not pinned. Here each
    // request is accepted and none has an effect.
    for (uint8_t state : {0, 1, 2, 0}) {
        EXPECT_EQ(Control(handle, CtlSetMediaState, {state, 0, 0, 0}).status, STATUS_SUCCESS);
        EXPECT_TRUE(Connected(id));
    }
    ASSERT_EQ(machine().Close(handle), STATUS_SUCCESS);
    EXPECT_TRUE(Connected(id));
    handle = OpenDevice();
    EXPECT_EQ(StateOf(StatusText(handle))[3], 'C');
    EXPECT_TRUE(machine().StatusIndications(id).empty());
    machine().HaltAdapter(id);
    EXPECT_TRUE(machine().StatusIndications(id).empty()) << "halt leaves the media alone";
}

TEST_F(MediaStateTest, HaltLeavesAConnectedMediaAlone) {
    AdapterId id = StartAdapter();
    FileHandle handle = OpenDevice();
    ASSERT_EQ(Control(handle, CtlSetMediaState, Le32(1)).status, STATUS_SUCCESS);
    // Unlike closing the device, halting with the handle still open adds no disconnect: the one
    // connect stays the whole record.
    machine().HaltAdapter(id);
    EXPECT_EQ(Indications(id), std::vector<NDIS_STATUS>({kUp}));
}

TEST_F(MediaStateTest, FaultingIndicationKeepsTheNewState) {
    AdapterId id = StartAdapter();
    FileHandle handle = OpenDevice();
    // The state must be kept even though telling NDIS about it faults. Were it lost, the later
    // request for 0 would look like no change and the disconnect would not be indicated.
    machine().Faults().FaultIndications(1);
    EXPECT_EQ(Control(handle, CtlSetMediaState, Le32(1)).status, STATUS_SUCCESS);
    EXPECT_TRUE(Connected(id));
    EXPECT_EQ(Control(handle, CtlSetMediaState, Le32(0)).status, STATUS_SUCCESS);
    EXPECT_FALSE(Connected(id));
    std::vector<StatusIndication> all = machine().StatusIndications(id);
    // Only the last entry is examined, which leaves open whether the faulted indication is on
    // record as well.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().status, kDown);
    EXPECT_TRUE(all.back().completed);
}

}  // namespace
}  // namespace qev::test
