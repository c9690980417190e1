// Small drivers of the platform tests' own: a device driver whose dispatch routine each test
// shapes, and a miniport whose handlers record what NDIS handed them.
#pragma once

#include <ndis.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/platform/platform_fixture.h"

namespace qev::test {

inline constexpr char kTestDevice[] = "\\Device\\QevTest";
inline constexpr char kTestLink[] = "\\DosDevices\\Global\\QevTest";

// Completes a request with a status and a count of bytes.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

struct DeviceDriver {
    NDIS_HANDLE wrapper = nullptr;
    PDEVICE_OBJECT device = nullptr;
    NDIS_HANDLE device_handle = nullptr;
    ULONG leak_at_entry = 0;  // bytes allocated at entry and never freed
    std::atomic<int> creates{0};
    std::atomic<int> cleanups{0};
    std::atomic<int> closes{0};
    // Read, write and device control; the default completes with STATUS_SUCCESS.
    std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> on_request;
    // IRP_MJ_CLEANUP; the default completes with STATUS_SUCCESS. Without handle_cleanup the
    // device has no cleanup routine at all.
    bool handle_cleanup = true;
    std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> on_cleanup;
    // The major functions of the requests dispatched, in order.
    std::mutex seen_mu;
    std::vector<UCHAR> seen;
    std::vector<UCHAR> Seen() {
        std::lock_guard<std::mutex> lock(seen_mu);
        return seen;
    }
};
extern DeviceDriver* g_device_driver;
DRIVER_INITIALIZE DeviceDriverEntry;

// Boots a machine and loads the device driver; unloads it at the end unless the test did.
class DeviceDriverTest : public PlatformTest {
  protected:
    void SetUp() override;
    void TearDown() override;
    void Load();
    FileHandle OpenAs(Identity who, ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE);

    DeviceDriver driver_;
};

struct MiniportDriver {
    NDIS_HANDLE wrapper = nullptr;
    NDIS50_MINIPORT_CHARACTERISTICS characteristics{};
    UINT characteristics_length = sizeof(NDIS50_MINIPORT_CHARACTERISTICS);
    NDIS_HANDLE adapter_handle = nullptr;
    // The handle's block as initialization found it: the name at the architecture's offset, and
    // the counted string's bytes 16 bytes in, where an x86 block keeps it.
    std::string block_name;
    UNICODE_STRING block_name_string{};
    UNICODE_STRING block_bytes_at_16{};
    bool close_configuration = true;
    NDIS_STATUS initialize_result = NDIS_STATUS_SUCCESS;
    std::vector<std::pair<std::string, NDIS_PARAMETER_TYPE>> reads;  // keyword, type asked
    std::vector<NDIS_STATUS> read_status;
    std::vector<NDIS_CONFIGURATION_PARAMETER> read_values;
    std::vector<std::u16string> read_texts;
    std::atomic<int> sends{0};
    std::atomic<int> sends_in_progress{0};
    std::atomic<bool> halt_saw_send{false};
    std::atomic<int> halts{0};
    std::atomic<int> shutdowns{0};
    UINT last_total_length = 0;
    UINT last_buffer_count = 0;
    std::function<void()> in_send;  // runs inside the send handler
    std::function<void()> in_shutdown;  // runs inside the shutdown handler
};
extern MiniportDriver* g_miniport;
DRIVER_INITIALIZE MiniportDriverEntry;

class MiniportTest : public PlatformTest {
  protected:
    void SetUp() override;
    void TearDown() override;
    NTSTATUS Load();
    AdapterId AddAndStart(Registry registry = {}, const std::string& name = "{0A1B2C3D}");

    MiniportDriver miniport_;
};

}  // namespace qev::test
