// The Windows build's x64 qev.sys given to the machine surface: Machine::LoadDriver refuses a
// copy that imports what the emulation lacks, a damaged copy and the x86 image with a status
// and a message naming the fault, in every build; the sanitizer builds load it and refuse to
// run it. (The machine tests run the image itself, under the label image-x64.)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "image_fixture.h"
#include "platform/machine.h"
#include "platform/src/image/image_call.h"

namespace qev::test {
namespace {

// A folder of its own for the copies a test writes, removed with what it holds.
class ScratchFolder {
  public:
    ScratchFolder() {
        char pattern[] = "/tmp/qev-image-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~ScratchFolder() {
        for (const std::string& file : files_) {
            unlink(file.c_str());
        }
        if (!path_.empty()) {
            rmdir(path_.c_str());
        }
    }
    std::string Write(const std::string& name, const Bytes& bytes) {
        const std::string file = path_ + "/" + name;
        FILE* out = fopen(file.c_str(), "wb");
        if (out != nullptr) {
            fwrite(bytes.data(), 1, bytes.size(), out);
            fclose(out);
        }
        files_.push_back(file);
        return file;
    }

  private:
    std::string path_;
    std::vector<std::string> files_;
};

// Renames an import by rewriting its name in the file's hint/name table (the name of a routine
// the driver calls, so that no other string holds it).
bool RenameImport(Bytes& file, const std::string& from, const std::string& to) {
    const std::string needle = from + '\0';
    auto at = std::search(file.begin(), file.end(), needle.begin(), needle.end());
    if (at == file.end() || from.size() != to.size()) {
        return false;
    }
    std::copy(to.begin(), to.end(), at);
    return true;
}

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
