// Every way a start can fail part-way leaves nothing of the adapter behind: no memory, no
// device, no shutdown handler, no directory entry (a new adapter of the same name starts).
#include <memory>

#include "tests/machine/device_test_support.h"

namespace qev::test {
namespace {

// Registry values that make the start take every optional path.
Registry FullRegistry() {
    Registry registry;
    registry["MiniportName"] = RegistryValue::String(kGuid);
    registry["MTU"] = RegistryValue::Integer(9000);
    registry["MediaStatus"] = RegistryValue::Integer(1);
    registry["MAC"] = RegistryValue::String("00-FF-12-34-56-78");
    registry["AllowNonAdmin"] = RegistryValue::Integer(1);
    return registry;
}

struct StartOutcome {
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    bool nothingLeft = true;
    bool sameNameStarts = true;
    long site = -1;
    std::string report;
};

// On a machine of its own: arms the fault, starts the adapter and, when the start fails, checks
// that nothing is left and that an adapter of the same name then starts and shows the site.
StartOutcome StartWithFault(const std::function<void(Machine&)>& arm) {
    StartOutcome outcome;
    auto machine = std::make_unique<Machine>();
    if (LoadDriverUnderTest(*machine) != STATUS_SUCCESS) {
        outcome.report = "driver did not load";
        outcome.nothingLeft = false;
        return outcome;
    }
    int64_t before = machine->LiveBlocks();
    AdapterId id = machine->AddAdapter(kGuid, FullRegistry());
    arm(*machine);
    outcome.status = machine->StartAdapter(id);
    machine->Faults().Clear();
    if (outcome.status != NDIS_STATUS_SUCCESS) {
        outcome.nothingLeft = machine->LiveBlocks() == before && machine->Devices().empty() &&
                              !machine->Adapter(id).shutdown_handler_registered;
        if (!outcome.nothingLeft) {
            outcome.report = ::testing::PrintToString(machine->LiveBlockReport());
        }
        AdapterId again = machine->AddAdapter(kGuid, FullRegistry());
        outcome.sameNameStarts = machine->StartAdapter(again) == NDIS_STATUS_SUCCESS;
        FileHandle handle = 0;
        if (outcome.sameNameStarts &&
            machine->Open(LinkNameOf(kGuid), Identity::Administrator, &handle) == STATUS_SUCCESS) {
            outcome.site = SiteOf(StatusTextOf(*machine, handle));
        }
    }
    for (AdapterId a : machine->Adapters()) {
        AdapterInfo info = machine->Adapter(a);
        if (info.started && !info.halted && !info.shut_down) {
            machine->HaltAdapter(a);
        }
    }
    machine->UnloadDriver();
    if (machine->LiveBlocks() != 0 || !machine->Violations().empty()) {
        outcome.nothingLeft = false;
        outcome.report += ::testing::PrintToString(machine->LiveBlockReport()) +
                          ::testing::PrintToString(machine->Violations());
    }
    return outcome;
}

uint64_t AllocationsOfOneStart() {
    Machine machine;
    EXPECT_EQ(LoadDriverUnderTest(machine), STATUS_SUCCESS);
    AdapterId id = machine.AddAdapter(kGuid, FullRegistry());
    uint64_t before = machine.Faults().AllocationCount();
    EXPECT_EQ(machine.StartAdapter(id), NDIS_STATUS_SUCCESS);
    uint64_t made = machine.Faults().AllocationCount() - before;
    machine.HaltAdapter(id);
    machine.UnloadDriver();
    return made;
}

TEST(InitFailureTest, EachAllocationFailingLeavesNothingBehind) {
    uint64_t allocations = AllocationsOfOneStart();
    ASSERT_GT(allocations, 5u);
    int failedStarts = 0;
    int directoryFailures = 0;
    for (uint64_t k = 1; k <= allocations; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(allocations));
        StartOutcome outcome =
            StartWithFault([k](Machine& machine) { machine.Faults().FailAllocation(k); });
        EXPECT_TRUE(outcome.nothingLeft) << outcome.report;
        if (outcome.status == NDIS_STATUS_SUCCESS) {
            continue;  // an allocation whose failure the start tolerates
        }
        ++failedStarts;
        EXPECT_EQ(outcome.status, NDIS_STATUS_RESOURCES);
        EXPECT_TRUE(outcome.sameNameStarts);
        // Only the directory entry's failure has a site of its own.
        EXPECT_TRUE(outcome.site == 0 || outcome.site == long(kSiteDirectoryAddFailed))
            << outcome.site;
        directoryFailures += outcome.site == long(kSiteDirectoryAddFailed);
    }
    EXPECT_GT(failedStarts, 5);
    EXPECT_EQ(directoryFailures, 1);
}

TEST(InitFailureTest, EachPlatformCallFailingLeavesNothingBehind) {
    struct Case {
        Service service;
        unsigned nth;
        NTSTATUS injected;
        NDIS_STATUS expected;
    };
    const Case cases[] = {
        // The configuration's own status is handed back.
        {Service::OpenConfiguration, 1, NTSTATUS(0xC0010017), NDIS_STATUS(0xC0010017)},
        {Service::OpenConfiguration, 1, STATUS_UNSUCCESSFUL, NDIS_STATUS_FAILURE},
        // The name's conversion; the MAC text's conversion (2nd) only loses the address.
        {Service::UnicodeToAnsi, 1, STATUS_NO_MEMORY, NDIS_STATUS_RESOURCES},
        {Service::UnicodeToAnsi, 2, STATUS_NO_MEMORY, NDIS_STATUS_SUCCESS},
        // Device name, then link name.
        {Service::AnsiToUnicode, 1, STATUS_NO_MEMORY, NDIS_STATUS_RESOURCES},
        {Service::AnsiToUnicode, 2, STATUS_NO_MEMORY, NDIS_STATUS_RESOURCES},
        {Service::RegisterDevice, 1, STATUS_OBJECT_NAME_COLLISION, NDIS_STATUS_RESOURCES},
        {Service::Format, 1, STATUS_BUFFER_OVERFLOW, NDIS_STATUS_RESOURCES},
        {Service::Format, 2, STATUS_BUFFER_OVERFLOW, NDIS_STATUS_RESOURCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("service " + std::to_string(int(c.service)) + " call " +
                     std::to_string(c.nth));
        StartOutcome outcome = StartWithFault(
            [&c](Machine& machine) { machine.Faults().FailNext(c.service, c.injected, c.nth); });
        EXPECT_EQ(outcome.status, c.expected);
        EXPECT_TRUE(outcome.nothingLeft) << outcome.report;
        if (c.expected != NDIS_STATUS_SUCCESS) {
            EXPECT_TRUE(outcome.sameNameStarts);
            EXPECT_EQ(outcome.site, 0);
        }
    }
}

TEST(InitFailureTest, LostMacTextConversionFallsBackToTheGeneratedAddress) {
    Machine machine;
    ASSERT_EQ(LoadDriverUnderTest(machine), STATUS_SUCCESS);
    AdapterId id = machine.AddAdapter(kGuid, FullRegistry());
    machine.Faults().FailNext(Service::UnicodeToAnsi, STATUS_NO_MEMORY, 2);
    ASSERT_EQ(machine.StartAdapter(id), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(machine.QueryOid(id, OID_802_3_CURRENT_ADDRESS, 6).data, kGuidMac);
    machine.HaltAdapter(id);
    machine.UnloadDriver();
    EXPECT_EQ(machine.LiveBlocks(), 0);
    EXPECT_TRUE(machine.Violations().empty()) << ::testing::PrintToString(machine.Violations());
}

}  // namespace
}  // namespace qev::test
