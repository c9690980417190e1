/*
 * Implements two small drivers and the fixtures that load them into the simulated machine, so that
 * tests can steer a driver and see what reached it. SetUp points a global at the fixture's driver
 * record, the test adjusts the record, and Load runs the entry routine, which registers the
 * handlers. These handlers then count calls, store what they were given and run the test's hooks.
 * TearDown unloads a driver that is still loaded before it clears the global, because the unload
 * path may still use the record.
 */
#include "tests/platform/test_drivers.h"
#include <cstring>

namespace qev::test {

// The entry, dispatch and unload routines have fixed signatures with no room for a test's context,
// so they find the record here. It is valid only between the fixture's SetUp and TearDown, which
// allows one such driver at a time.
DeviceDriver* g_device_driver = nullptr;
MiniportDriver* g_miniport = nullptr;

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the argument rather than reading the status back from the IRP, which must not be
    // touched once it is completed.
    return status;
}

namespace {

// Each request is recorded and counted before a hook sees it. A hook takes over the whole request,
// including its completion and the returned status.
NTSTATUS NTAPI DeviceDispatch(PDEVICE_OBJECT device, PIRP irp) {
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    {
        // The inner scope releases the mutex before any hook runs, so a hook may call Seen() or
        // cause another request without deadlocking.
        std::lock_guard<std::mutex> lock(g_device_driver->seen_mu);
        g_device_driver->seen.push_back(major);
    }
    switch (major) {
        case IRP_MJ_CREATE:
            ++g_device_driver->creates;
            return CompleteWith(irp, STATUS_SUCCESS);
        case IRP_MJ_CLEANUP:
            ++g_device_driver->cleanups;
            if (g_device_driver->on_cleanup) {
                return g_device_driver->on_cleanup(device, irp);
            }
            return CompleteWith(irp, STATUS_SUCCESS);
        case IRP_MJ_CLOSE:
            ++g_device_driver->closes;
            return CompleteWith(irp, STATUS_SUCCESS);
        // Read, write and device control arrive here, as they are the other major functions the
        // entry routine puts in the table.
        default:
            if (g_device_driver->on_request) {
                return g_device_driver->on_request(device, irp);
            }
            return CompleteWith(irp, STATUS_SUCCESS);
    }
}

VOID NTAPI DeviceUnload(PDRIVER_OBJECT) {
    // The device goes before the wrapper it was registered with. Clearing the handle keeps the
    // record from naming a device that is gone.
    if (g_device_driver->device_handle != nullptr) {
        NdisMDeregisterDevice(g_device_driver->device_handle);
        g_device_driver->device_handle = nullptr;
    }
    NdisTerminateWrapper(g_device_driver->wrapper, nullptr);
}

}  // namespace

NTSTATUS NTAPI DeviceDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    DeviceDriver& d = *g_device_driver;
    NdisInitializeWrapper(&d.wrapper, driver, path, nullptr);
    NDIS_STRING name = NDIS_STRING_CONST("\\Device\\QevTest");
    NDIS_STRING link = NDIS_STRING_CONST("\\DosDevices\\Global\\QevTest");
    // Entries start out null, and those not filled in below stay so; this is how a test gets a
    // device without a cleanup routine.
    PDRIVER_DISPATCH table[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    for (UCHAR major :
         {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL}) {
        table[major] = DeviceDispatch;
    }
    if (d.handle_cleanup) {
        table[IRP_MJ_CLEANUP] = DeviceDispatch;
    }
    NDIS_STATUS status =
        NdisMRegisterDevice(d.wrapper, &name, &link, table, &d.device, &d.device_handle);
    // No unload handler is registered yet at this point, so the wrapper has to be terminated here.
    if (status != NDIS_STATUS_SUCCESS) {
        NdisTerminateWrapper(d.wrapper, nullptr);
        return status;
    }
    // Read and write buffers are then described by an MDL instead of being copied through a system
    // buffer.
    d.device->Flags |= DO_DIRECT_IO;
    if (d.leak_at_entry != 0) {
        // The pointer is dropped when the scope ends, so nothing can free the block later and the
        // leak is certain.
        PVOID block;
        NdisAllocateMemoryWithTag(&block, d.leak_at_entry, Tag("Leak"));
    }
    NdisMRegisterUnloadHandler(d.wrapper, DeviceUnload);
    return STATUS_SUCCESS;
}

void DeviceDriverTest::SetUp() {
    PlatformTest::SetUp();
    g_device_driver = &driver_;
}

void DeviceDriverTest::Load() {
    ASSERT_EQ(machine().LoadDriver(&DeviceDriverEntry), STATUS_SUCCESS);
}

void DeviceDriverTest::TearDown() {
    // A test may have unloaded the driver itself, and `machine_` may be null, so both are checked
    // before unloading.
    if (machine_ && machine_->DriverLoaded()) {
        machine_->UnloadDriver();
    }
    PlatformTest::TearDown();
    g_device_driver = nullptr;
}

FileHandle DeviceDriverTest::OpenAs(Identity who, ACCESS_MASK access) {
    FileHandle handle = 0;
    // EXPECT is used because ASSERT cannot return from a function with a result; after a failed
    // open the test carries on with whatever the handle holds, initially 0.
    EXPECT_EQ(machine().Open(kTestLink, who, &handle, access), STATUS_SUCCESS);
    return handle;
}

// ---------------------------------------------------------------------------------------------

namespace {

std::string Narrow(const UNICODE_STRING& text) {
    std::string result;
    // Length is in bytes and the text need not end in a NUL, so the count comes from Length / 2.
    // Each unit is cut down to a char, which keeps only ASCII text intact.
    for (USHORT i = 0; i < text.Length / sizeof(WCHAR); ++i) {
        result += char(text.Buffer[i]);
    }
    return result;
}

// Records the adapter's block, picks the medium, registers the context and shutdown handler, then
// performs the configuration reads the test listed. A failed read is only recorded: the result
// comes from `initialize_result`.
NDIS_STATUS NTAPI MiniportInitialize(PNDIS_STATUS, PUINT selected, PNDIS_MEDIUM media, UINT count,
                                     NDIS_HANDLE handle, NDIS_HANDLE configuration_context) {
    MiniportDriver& m = *g_miniport;
    m.adapter_handle = handle;
    const UCHAR* block = static_cast<const UCHAR*>(handle);
    // Copies the string's descriptor out of the raw block, not its characters; Narrow then makes a
    // copy of the text that does not depend on the block.
    std::memcpy(&m.block_name_string, block + NDIS50_MINIPORT_BLOCK_NAME_OFFSET,
                sizeof(UNICODE_STRING));
    std::memcpy(&m.block_bytes_at_16, block + 16, sizeof(UNICODE_STRING));
    m.block_name = Narrow(m.block_name_string);
    for (UINT i = 0; i < count; ++i) {
        if (media[i] == NdisMedium802_3) {
            *selected = i;
        }
    }
    // The record becomes the context that the halt and send handlers receive. A deserialized
    // miniport does not have its sends serialized by NDIS, so several may be in progress at once.
    NdisMSetAttributesEx(handle, &m, 16, NDIS_ATTRIBUTE_DESERIALIZE, NdisInterfaceInternal);
    // The lambda captures nothing, as it must convert to a plain function pointer; the record
    // reaches it through the context argument.
    NdisMRegisterAdapterShutdownHandler(handle, &m, [](PVOID context) NTAPI {
        auto& driver = *static_cast<MiniportDriver*>(context);
        ++driver.shutdowns;
        if (driver.in_shutdown) {
            driver.in_shutdown();
        }
    });
    NDIS_STATUS status;
    NDIS_HANDLE configuration;
    NdisOpenConfiguration(&status, &configuration, configuration_context);
    if (status != NDIS_STATUS_SUCCESS) {
        // Halt, which normally removes this handler, is not called for an adapter whose
        // initialization failed, so it is removed here.
        NdisMDeregisterAdapterShutdownHandler(handle);
        return status;
    }
    for (auto& [keyword, type] : m.reads) {
        std::u16string wide(keyword.begin(), keyword.end());
        // Both sizes are in bytes without a terminator: a three-letter keyword gives 6. The string
        // points into `wide`, which lives until the end of this iteration.
        NDIS_STRING name{USHORT(wide.size() * 2), USHORT(wide.size() * 2), wide.data()};
        PNDIS_CONFIGURATION_PARAMETER value = nullptr;
        NdisReadConfiguration(&status, &value, configuration, &name, type);
        // Every read adds one entry to each of the three vectors, even when it fails, so index i
        // always belongs to `reads[i]`.
        m.read_status.push_back(status);
        m.read_values.push_back(value != nullptr ? *value : NDIS_CONFIGURATION_PARAMETER{});
        // The characters are copied because a string value's buffer belongs to the configuration
        // handle, which may be closed below. Other types and failed reads get an empty text.
        m.read_texts.push_back(value != nullptr && value->ParameterType == NdisParameterString
                                   ? std::u16string(value->ParameterData.StringData.Buffer,
                                                    value->ParameterData.StringData.Length / 2)
                                   : std::u16string());
    }
    if (m.close_configuration) {
        NdisCloseConfiguration(configuration);
    }
    return m.initialize_result;
}

VOID NTAPI MiniportHalt(NDIS_HANDLE context) {
    auto& m = *static_cast<MiniportDriver*>(context);
    // Notes whether halt arrived while a send handler was still running, for the test to check
    // afterwards.
    if (m.sends_in_progress.load() != 0) {
        m.halt_saw_send = true;
    }
    NdisMDeregisterAdapterShutdownHandler(m.adapter_handle);
    ++m.halts;
}

NDIS_STATUS NTAPI MiniportQuery(NDIS_HANDLE, NDIS_OID oid, PVOID buffer, ULONG length,
                                PULONG written, PULONG needed) {
    if (oid != OID_GEN_VENDOR_ID) {
        return NDIS_STATUS_INVALID_OID;
    }
    // A buffer that is too short gets the size it needs, 4, and nothing is written to it.
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    ULONG vendor = 0x00FF0A;
    memcpy(buffer, &vendor, 4);
    *written = 4;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI MiniportSet(NDIS_HANDLE, NDIS_OID, PVOID, ULONG length, PULONG read, PULONG) {
    *read = length;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI MiniportReset(PBOOLEAN, NDIS_HANDLE) {
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI MiniportSend(NDIS_HANDLE context, PNDIS_PACKET packet, UINT) {
    auto& m = *static_cast<MiniportDriver*>(context);
    // Raised before anything else and lowered last, so a halt that arrives during the `in_send`
    // hook sees the send as in progress.
    ++m.sends_in_progress;
    UINT physical;
    PNDIS_BUFFER first;
    // Stored before the hook runs, so the hook can already look at this packet's buffer count and
    // length.
    NdisQueryPacket(packet, &physical, &m.last_buffer_count, &first, &m.last_total_length);
    if (m.in_send) {
        m.in_send();
    }
    ++m.sends;
    --m.sends_in_progress;
    return NDIS_STATUS_SUCCESS;
}

VOID NTAPI MiniportUnload(PDRIVER_OBJECT) {}

}  // namespace

NTSTATUS NTAPI MiniportDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    MiniportDriver& m = *g_miniport;
    NdisInitializeWrapper(&m.wrapper, driver, path, nullptr);
    NDIS_STATUS status =
        NdisMRegisterMiniport(m.wrapper, &m.characteristics, m.characteristics_length);
    if (status != NDIS_STATUS_SUCCESS) {
        NdisTerminateWrapper(m.wrapper, nullptr);
        return status;
    }
    NdisMRegisterUnloadHandler(m.wrapper, MiniportUnload);
    return STATUS_SUCCESS;
}

void MiniportTest::SetUp() {
    PlatformTest::SetUp();
    g_miniport = &miniport_;
    // The handlers shared with older versions sit in the innermost nested structure. Version 5.0
    // goes with the NDIS 5.0 size that the record uses by default.
    NDIS30_MINIPORT_CHARACTERISTICS& c = miniport_.characteristics.Ndis40Chars.Ndis30Chars;
    c.MajorNdisVersion = 5;
    c.MinorNdisVersion = 0;
    c.InitializeHandler = MiniportInitialize;
    c.HaltHandler = MiniportHalt;
    c.QueryInformationHandler = MiniportQuery;
    c.SetInformationHandler = MiniportSet;
    c.ResetHandler = MiniportReset;
    c.SendHandler = MiniportSend;
}

// Hands back the status instead of asserting it, so a test can also expect registration to fail.
NTSTATUS MiniportTest::Load() {
    return machine().LoadDriver(&MiniportDriverEntry);
}

AdapterId MiniportTest::AddAndStart(Registry registry, const std::string& name) {
    AdapterId id = machine().AddAdapter(name, std::move(registry));
    EXPECT_EQ(machine().StartAdapter(id), NDIS_STATUS_SUCCESS);
    return id;
}

void MiniportTest::TearDown() {
    if (machine_ && machine_->DriverLoaded()) {
        // Every adapter is halted before the driver unloads, so the halt handlers run while the
        // driver and its record are still there.
        for (AdapterId id : machine_->Adapters()) {
            machine_->HaltAdapter(id);
        }
        machine_->UnloadDriver();
    }
    PlatformTest::TearDown();
    g_miniport = nullptr;
}

}  // namespace qev::test
