// The Windows build's x64 qev.sys given to the machine surface: Machine::LoadDriver refuses a
// copy that imports what the emulation lacks, a damaged copy and the x86 image with a status
// and a message naming the fault, in every build; the sanitizer builds load it and refuse to
// run it. (The machine tests run the image itself, under the label image-x64.)
#include <functional>

#include "image_fixture.h"
#include "platform/machine.h"
#include "platform/src/image/image_call.h"

namespace qev::test {
namespace {

struct Refusal {
    const char* what;
    std::function<std::string(ScratchFolder&)> file;  // the path to load; empty: not built
    NTSTATUS status;
    std::vector<std::string> message;  // what the message must say
};

TEST(MachineLoadsImage, RefusalsNameTheirFault) {
    QEV_REQUIRE_FILE(WindowsX64Image(), "the x64 qev.sys");
    const Bytes original = ReadFile(WindowsX64Image());
    const std::vector<Refusal> refusals = {
        {"an import the emulation lacks",
         [&](ScratchFolder& folder) {
             Bytes copy = original;
             EXPECT_TRUE(RenameImport(copy, "NdisMSleep", "NdisMSleeX"));
             return folder.Write("qev.sys", copy);
         },
         STATUS_DRIVER_ENTRYPOINT_NOT_FOUND,
         {"qev.sys: 1 import the emulation does not provide: NDIS.SYS!NdisMSleeX"}},
        {"a copy cut short in its headers",
         [&](ScratchFolder& folder) {
             return folder.Write("qev.sys", Bytes(original.begin(), original.begin() + 0x100));
         },
         STATUS_INVALID_IMAGE_FORMAT,
         {"qev.sys: the file is truncated"}},
        {"a copy without its MZ signature, known by its name",
         [&](ScratchFolder& folder) {
             Bytes copy = original;
             copy[0] = 'X';
             return folder.Write("damaged.sys", copy);
         },
         STATUS_INVALID_IMAGE_FORMAT,
         {"damaged.sys: not a PE image", "MZ signature"}},
        {"a copy of another machine, known by its MZ signature",
         [&](ScratchFolder& folder) {
             Bytes copy = original;
             Write16(copy, PeLayout(copy).file, 0xAA64);
             return folder.Write("driver.bin", copy);
         },
         STATUS_INVALID_IMAGE_FORMAT,
         {"driver.bin: the image is for machine 0xaa64", "not x64"}},
        {"the x86 image",
         [](ScratchFolder&) {
             return FileExists(WindowsX86Image()) ? WindowsX86Image() : std::string();
         },
         STATUS_INVALID_IMAGE_FORMAT,
         {"qev.sys: the image is for machine 0x014c (x86), not x64"}},
        {"a file that is not there",
         [](ScratchFolder&) { return std::string("/nonexistent/qev.sys"); },
         STATUS_OBJECT_NAME_NOT_FOUND,
         {"No such file"}},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        ScratchFolder folder;
        const std::string path = refusal.file(folder);
        if (path.empty()) {
            ADD_FAILURE() << "the x86 qev.sys is not built: scripts/test.sh --only windows";
            continue;
        }
        Machine machine;
        std::string error;
        EXPECT_EQ(machine.LoadDriver(path, &error), refusal.status) << error;
        for (const std::string& part : refusal.message) {
            EXPECT_NE(error.find(part), std::string::npos) << error;
        }
        EXPECT_FALSE(machine.DriverLoaded());
        EXPECT_EQ(machine.LiveBlocks(), 0);
        EXPECT_EQ(machine.Violations(), std::vector<std::string>{});
    }
}

TEST(MachineLoadsImage, TheSanitizerBuildsLoadTheImageButRefuseToRunIt) {
    QEV_REQUIRE_FILE(WindowsX64Image(), "the x64 qev.sys");
    if (image::kImageRunsInThisBuild) {
        GTEST_SKIP() << "this build runs the image (the image-x64/ machine tests)";
    }
    Machine machine;
    std::string error;
    EXPECT_EQ(machine.LoadDriver(WindowsX64Image(), &error), STATUS_NOT_SUPPORTED);
    EXPECT_NE(error.find("qev.sys: an x64 image does not run in a sanitizer build"),
              std::string::npos)
        << error;
    EXPECT_FALSE(machine.DriverLoaded());
}

}  // namespace
}  // namespace qev::test
