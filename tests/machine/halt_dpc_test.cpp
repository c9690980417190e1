// Halt against an injection DPC still running on another processor: the record, its queues and
// its device must outlive the routine.
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/machine/frames_fixture.h"

namespace qev::test {
namespace {

using namespace std::chrono_literals;

class HaltDuringDpcTest : public FramePathTest {
  protected:
    MachineOptions Options() const override { return ThreadedOptions(); }
};

TEST_F(HaltDuringDpcTest, HaltWaitsForARunningInjectionDpc) {
    std::atomic<bool> inside{false}, release{false};
    std::atomic<int> indications{0};
    // The bound protocol holds the first indication: the DPC routine stays inside it.
    machine().OnReceive([&](AdapterId, const uint8_t*, size_t) {
        ++indications;
        inside = true;
        while (!release) {
            std::this_thread::yield();
        }
    });
    ASSERT_EQ(Control(CtlSetDhcpServer, Hex("0A090002 FFFFFF00 0A090001 00000258")).status,
              STATUS_SUCCESS);
    ASSERT_EQ(Send(ArpRequest(kAdapterMac, Ip4("10.9.0.2"), Ip4("10.9.0.1"))), NDIS_STATUS_SUCCESS);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!inside && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(inside);

    std::atomic<bool> halted{false};
    std::thread halt([&] {
        machine().HaltAdapter(adapter_);
        halted = true;
    });
    // The halt's own sleeps are a thousandth of real time here; a halt that did not wait for
    // the routine would long be done.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(halted) << "the adapter was torn down under a running DPC";
    release = true;
    halt.join();
    EXPECT_TRUE(halted);
    EXPECT_EQ(indications.load(), 1);
    handle_ = 0;
}

}  // namespace
}  // namespace qev::test
