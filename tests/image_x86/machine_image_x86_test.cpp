// The Windows build's images given to the 32-bit machine surface: the x64 qev.sys and a copy of
// the x86 one that imports what the emulation lacks are refused with a status and a message
// naming the fault. (The machine tests run the x86 image itself, under the label image-x86.)
#include "image_x86_fixture.h"
#include "platform/machine.h"

namespace qev::test {
namespace {

TEST(MachineLoadsImageX86, TheX64ImageAndAMissingImportAreRefused) {
    QEV_REQUIRE_FILE(WindowsX64Image(), "the x64 qev.sys");
    QEV_REQUIRE_FILE(WindowsX86Image(), "the x86 qev.sys");
    {
        Machine machine;
        std::string error;
        EXPECT_EQ(machine.LoadDriver(WindowsX64Image(), &error), STATUS_INVALID_IMAGE_FORMAT);
        EXPECT_NE(error.find("qev.sys: the image is for machine 0x8664 (x64), not x86"),
                  std::string::npos)
            << error;
        EXPECT_FALSE(machine.DriverLoaded());
    }
    // The x86 image with one import renamed in its hint/name table.
    Bytes copy = ReadFile(WindowsX86Image());
    ASSERT_TRUE(RenameImport(copy, "NdisMSleep", "NdisMSleeX"));
    ScratchFolder folder;
    const std::string path = folder.Write("qev.sys", copy);
    {
        Machine machine;
        std::string error;
        EXPECT_EQ(machine.LoadDriver(path, &error), STATUS_DRIVER_ENTRYPOINT_NOT_FOUND);
        EXPECT_NE(error.find("1 import the emulation does not provide: NDIS.SYS!NdisMSleeX"),
                  std::string::npos)
            << error;
        EXPECT_FALSE(machine.DriverLoaded());
        EXPECT_EQ(machine.LiveBlocks(), 0);
    }
}

}  // namespace
}  // namespace qev::test
