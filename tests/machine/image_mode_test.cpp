// What only a Windows image shows, x64 or x86 (these skip for the driver compiled here): its
// routines run on the image stack and reach the block's indication handlers through their
// boundaries, its pool blocks and its faults are named by its own functions, and UnloadDriver
// unmaps it.
#include <sys/mman.h>

#include "platform/src/image/image_call.h"
#include "platform/src/image/pe_image.h"
#include "tests/machine/frames_fixture.h"

namespace qev::test {
namespace {

class ImageModeTest : public FramePathTest {
  protected:
    void SetUp() override {
        if (!DriverIsImage()) {
            GTEST_SKIP() << "for a Windows image only: the image-x64/ and image-x86/ tests run it";
        }
        FramePathTest::SetUp();
    }
};

TEST_F(ImageModeTest, IndicationsComeThroughBoundariesAndUnloadUnmapsTheImage) {
    uintptr_t caller = 0;
    std::string caller_name;
    machine().OnReceive([&](AdapterId, const uint8_t*, size_t) {
        caller = image::ImageCaller();
        caller_name = image::ImageAddressText(caller);
    });
    ASSERT_EQ(machine().Write(handle_, TestFrame(60)).status, STATUS_SUCCESS);
    machine().OnReceive({});
    // The block's receive handler was reached through its boundary, from the image's code.
    ASSERT_NE(caller, 0u);
    EXPECT_NE(caller_name.find("(qev.sys)"), std::string::npos) << caller_name;
    EXPECT_NE(image::FindLoadedImage(caller), nullptr);
    EXPECT_EQ(machine().Close(handle_), STATUS_SUCCESS);
    HaltAllAndUnload();
    EXPECT_EQ(image::FindLoadedImage(caller), nullptr) << "UnloadDriver left the image mapped";
    EXPECT_EQ(image::ImageAddressText(caller), "");
}

TEST_F(ImageModeTest, PoolBlocksNameWhereInTheImageTheyWereAllocated) {
    const std::vector<std::string> blocks = machine().LiveBlockReport();
    ASSERT_FALSE(blocks.empty());
    bool through_the_allocator = false;
    for (const std::string& block : blocks) {
        EXPECT_NE(block.find(", allocated at "), std::string::npos) << block;
        EXPECT_NE(block.find("+0x"), std::string::npos) << block;
        EXPECT_NE(block.find(" (qev.sys)"), std::string::npos) << block;
        // The image's frames are walked: the tagged allocator's caller follows it.
        if (block.find("allocated at AllocateTagged+0x") != std::string::npos &&
            block.find("(qev.sys) <- ") != std::string::npos) {
            through_the_allocator = true;
        }
    }
    EXPECT_TRUE(through_the_allocator) << ::testing::PrintToString(blocks);
}

// A chain that runs on into a page nothing may touch: the driver compiled here would take the
// process down, where the image's own guard around the copy takes the access violation.
TEST_F(ImageModeTest, AnAccessViolationInTheSendersChainLandsInTheImagesGuard) {
    void* bad = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(bad, MAP_FAILED);
    struct Case {
        const char* what;
        PMDL next;
        bool chain_short;  // the copy reached the chain's end and found it short
    };
    // The error record keeps the latest site: the case that records none goes first.
    for (const Case& c : {Case{"a chain into a bad page", static_cast<PMDL>(bad), false},
                          Case{"a chain that ends early", nullptr, true}}) {
        SCOPED_TRACE(c.what);
        // The packet's counts are valid, as a protocol's are: only the copy walks the chain.
        PacketSpec spec = PacketSpec::Frame(TestFrame(60));
        spec.stated_length = 120;
        Packet packet(spec);
        packet.get()->Private.Head->Next = c.next;
        EXPECT_EQ(machine().Send(adapter_, packet, DISPATCH_LEVEL), NDIS_STATUS_SUCCESS);
        packet.get()->Private.Head->Next = nullptr;
        EXPECT_EQ(ShowsSite(kSiteSendChainShort), c.chain_short) << StatusText();
        EXPECT_EQ(Counter(OID_GEN_XMIT_OK), 0u);
        EXPECT_EQ(machine().PoolOf(Tag("QEV5")).live_blocks, 0);
        EXPECT_EQ(machine().Violations(), std::vector<std::string>{});
    }
    munmap(bad, 4096);
    // The adapter goes on as before.
    EXPECT_EQ(Send(TestFrame(60, 7)), NDIS_STATUS_SUCCESS);
    Completion read = machine().Read(handle_, 1514);
    EXPECT_EQ(read.information, 60u);
    EXPECT_EQ(TagOf(read.data), 7u);
}

}  // namespace
}  // namespace qev::test
