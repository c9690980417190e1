/*
 * Picks the driver file from the environment or the build's default and pairs it with a link map;
 * both paths go to the machine when the fixture loads the driver. SetUp creates the machine first,
 * since adapters and device handles all come from it. The unloaded_ flag lets a test unload early
 * without TearDown doing it a second time.
 */
#include "tests/support/machine_test.h"

#include <cstdlib>
#include <fstream>

namespace qev::test {

namespace {
std::string TailOf(const std::string& name) {
    // Keeps the text from the first brace on, so a prefix before the GUID is dropped; a name with
    // no brace gives an empty string.
    auto brace = name.find('{');
    return brace == std::string::npos ? std::string() : name.substr(brace);
}
}  // namespace

std::string DeviceNameOf(const std::string& adapterName) {
    return "\\Device\\" + TailOf(adapterName) + ".qev";
}
std::string LinkNameOf(const std::string& adapterName) {
    return "\\DosDevices\\Global\\" + TailOf(adapterName) + ".qev";
}
std::string DriverImagePath() {
    const char* chosen = getenv("QEV_TEST_DRIVER");
    // A variable set to an empty string counts as unset here.
    return chosen != nullptr && chosen[0] != '\0' ? chosen : QEV_DRIVER_IMAGE;
}
std::string DriverMapPath() {
    // Unlike the driver's variable, this one wins even when empty, which turns off the search
    // below.
    if (const char* map = getenv("QEV_TEST_DRIVER_MAP"); map != nullptr) {
        return map;
    }
    // The Windows build writes the image's link map into its tree, beside the package folder.
    const std::string image = DriverImagePath();
    const std::string package = "/package/";
    const size_t at = image.rfind(package);
    // Only a file directly inside the last package folder qualifies; a further slash means it lies
    // deeper.
    if (at == std::string::npos || image.find('/', at + package.size()) != std::string::npos) {
        return "";
    }
    const std::string file = image.substr(at + package.size());
    // Keeping the slash at `at` turns /b/package/qev.sys into /b/qev.map.
    const std::string map = image.substr(0, at + 1) + file.substr(0, file.rfind('.')) + ".map";
    return std::ifstream(map).good() ? map : "";
}
bool DriverIsImage() {
    std::ifstream in(DriverImagePath(), std::ios::binary);
    char magic[2] = {};
    // A missing file or one shorter than two bytes fails the read and gives false.
    return in.read(magic, sizeof magic) && magic[0] == 'M' && magic[1] == 'Z';
}
NTSTATUS LoadDriverUnderTest(Machine& machine, std::string* error) {
    return machine.LoadDriver(DriverImagePath(), error, DriverMapPath());
}

std::string CountAndFirstFew(const std::vector<RequestId>& ids, size_t few) {
    std::string text = std::to_string(ids.size()) + " requests";
    for (size_t i = 0; i < ids.size() && i < few; ++i) {
        text += (i == 0 ? ": " : ", ") + std::to_string(ids[i]);
    }
    if (ids.size() > few) {
        text += ", ...";
    }
    return text;
}

void MachineTest::SetUp() {
    machine_ = std::make_unique<Machine>(Options());
    std::string error;
    ASSERT_EQ(LoadDriverUnderTest(*machine_, &error), STATUS_SUCCESS) << error;
}

void MachineTest::TearDown() {
    if (machine_ && !unloaded_) {
        HaltAllAndUnload();
    }
    machine_.reset();
}

AdapterId MachineTest::StartAdapter(Registry values, const std::string& name) {
    Registry registry;
    registry["MiniportName"] = RegistryValue::String(name);
    // Copied after the default, so a caller's MiniportName overrides it.
    for (auto& [key, value] : values) {
        registry[key] = value;
    }
    AdapterId id = machine_->AddAdapter(name, registry);
    EXPECT_EQ(machine_->StartAdapter(id), NDIS_STATUS_SUCCESS);
    return id;
}

FileHandle MachineTest::OpenDevice(const std::string& name, Identity who) {
    FileHandle handle = 0;
    EXPECT_EQ(machine_->Open(LinkNameOf(name), who, &handle), STATUS_SUCCESS);
    return handle;
}

void MachineTest::HaltAllAndUnload() {
    for (AdapterId id : machine_->Adapters()) {
        AdapterInfo info = machine_->Adapter(id);
        if (info.started && !info.halted && !info.shut_down) {
            machine_->HaltAdapter(id);
        }
    }
    machine_->UnloadDriver();
    unloaded_ = true;
    // Counted after the unload, so blocks the driver frees while unloading are not reported.
    EXPECT_EQ(machine_->LiveBlocks(), 0) << ::testing::PrintToString(machine_->LiveBlockReport());
    EXPECT_TRUE(machine_->Violations().empty())
        << ::testing::PrintToString(machine_->Violations());
}

}  // namespace qev::test
