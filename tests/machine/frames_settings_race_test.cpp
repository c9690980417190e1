// The process rewriting its settings while the system sends. The filters read the settings
// without a lock, so a frame may meet the old values or the new ones; either way a frame that is
// no request to the driver is never answered, and nothing is lost from the accounting. In the
// thread-sanitizer build this also checks that every such read is one the driver means to race.
#include <atomic>
#include <thread>

#include "tests/machine/device_test_support.h"
#include "tests/machine/frames_fixture.h"

namespace qev::test {
namespace {

class SettingsRaceTest : public FramePathTest {
  protected:
    MachineOptions Options() const override { return ThreadedOptions(); }
};

struct RewriteCase {
    const char* name;
    ULONG code;
    Bytes first;
    Bytes second;
    bool framesAlwaysPass;  // neither value set drops the frame
};

TEST_F(SettingsRaceTest, ForeignArpIsNeverAnsweredWhileTheSettingsChange) {
    constexpr uint32_t kFrames = 3000;
    // Asked by an address that is neither the DHCP client nor the routed local address.
    Packet foreignArp(
        PacketSpec::Frame(ArpRequest(kAdapterMac, Ip4("10.9.0.77"), Ip4("10.9.0.1"))));

    const RewriteCase cases[] = {
        {"dhcp server moves", CtlSetDhcpServer,
         Concat({Ip("10.9.0.2"), Ip("255.255.255.0"), Ip("10.9.0.1"), Le32(600)}),
         Concat({Ip("10.9.0.2"), Ip("255.255.255.0"), Ip("10.9.0.3"), Le32(60)}), true},
        {"point-to-point remote moves", CtlSetPointToPoint,
         Concat({Ip("10.9.0.2"), Ip("10.9.0.1")}), Concat({Ip("10.9.0.2"), Ip("10.9.0.3")}), false},
        {"subnet widens", CtlSetSubnet,
         Concat({Ip("10.9.0.2"), Ip("10.9.0.0"), Ip("255.255.255.0")}),
         Concat({Ip("10.9.0.2"), Ip("10.8.0.0"), Ip("255.254.0.0")}), false},
    };
    for (const RewriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Control(c.code, c.first).status, STATUS_SUCCESS);
        uint32_t txBefore = Counter(OID_GEN_XMIT_OK) + Counter(OID_GEN_XMIT_ERROR);
        uint64_t injectedBefore = machine().PoolOf(Tag("QEVI")).total_allocations;

        std::atomic<bool> stop{false};
        std::atomic<uint32_t> refusedSettings{0};
        std::thread process([&] {
            while (!stop) {
                refusedSettings += Control(c.code, c.second).status != STATUS_SUCCESS;
                refusedSettings += Control(c.code, c.first).status != STATUS_SUCCESS;
            }
        });
        for (uint32_t i = 0; i < kFrames; ++i) {
            machine().Send(adapter_, foreignArp, DISPATCH_LEVEL);
        }
        stop = true;
        process.join();

        EXPECT_EQ(refusedSettings.load(), 0u);
        EXPECT_EQ(machine().PoolOf(Tag("QEVI")).total_allocations, injectedBefore);
        EXPECT_TRUE(machine().Received(adapter_).empty());
        uint32_t counted = Counter(OID_GEN_XMIT_OK) + Counter(OID_GEN_XMIT_ERROR) - txBefore;
        if (c.framesAlwaysPass) {
            EXPECT_EQ(counted, kFrames);
        } else {
            EXPECT_LE(counted, kFrames);
        }

        // A fresh handle for the next case: its settings and queued frames end with this one.
        ASSERT_EQ(machine().Close(handle_), STATUS_SUCCESS);
        handle_ = OpenDevice();
        ASSERT_EQ(Control(CtlSetMediaState, {1, 0, 0, 0}).status, STATUS_SUCCESS);
    }
}

}  // namespace
}  // namespace qev::test
