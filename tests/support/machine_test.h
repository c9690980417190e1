// The fixture of the machine tests: boots a machine, loads the driver image and starts adapters
// from registry values; at the end it halts what is running, unloads the driver and fails the
// test on any verifier finding or pool block left behind.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine.h"

namespace qev::test {

// The instance GUID used throughout the tests, and the names the driver derives from it.
inline constexpr char kGuid[] = "{0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D9}";
std::string DeviceNameOf(const std::string& adapterName);  // "\Device\{...}.qev"
std::string LinkNameOf(const std::string& adapterName);    // "\DosDevices\Global\{...}.qev"

// The driver the tests run: the shared object built with them, or, when QEV_TEST_DRIVER names
// one, another driver file, such as the Windows build's x64 qev.sys (x86 in the 32-bit build).
// Its link map, for names in reports: QEV_TEST_DRIVER_MAP, or for an image in a Windows build's
// package folder, the map that build wrote beside the folder.
std::string DriverImagePath();
std::string DriverMapPath();
// Whether the driver under test is a Windows image rather than code compiled here.
bool DriverIsImage();
// Loads the driver under test into the machine; on a refusal the message is in *error.
NTSTATUS LoadDriverUnderTest(Machine& machine, std::string* error = nullptr);

// A failure message for a list that may run to thousands of requests: the count and the first
// few, not a line each.
std::string CountAndFirstFew(const std::vector<RequestId>& ids, size_t few = 5);

// Several processors running DPCs as they are queued: for tests of work on many threads at once.
inline MachineOptions ThreadedOptions() {
    MachineOptions options;
    options.processors = 4;
    options.dpc_mode = DpcMode::Threaded;
    options.record_allocation_stacks = false;
    return options;
}

class MachineTest : public ::testing::Test {
protected:
    // Override to boot with other options.
    virtual MachineOptions Options() const { return MachineOptions{}; }

    void SetUp() override;
    void TearDown() override;

    // Adds an adapter whose registry holds MiniportName = name and the given values (a value in
    // `values` replaces the default), and starts it; the start must succeed.
    AdapterId StartAdapter(Registry values = {}, const std::string& name = kGuid);
    // Opens the adapter's control device; the open must succeed.
    FileHandle OpenDevice(const std::string& name = kGuid,
                          Identity who = Identity::Administrator);
    // Halts every started adapter that is still running, unloads the driver and checks that the
    // machine is clean. Called by TearDown when the test has not done it.
    void HaltAllAndUnload();

    Machine& machine() { return *machine_; }

    std::unique_ptr<Machine> machine_;
    bool unloaded_ = false;
};

}  // namespace qev::test
