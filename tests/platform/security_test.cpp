// Device security: the access check of every open, rewriting the DACL, and the kernel's opens.
#include <ntifs.h>

#include "tests/platform/test_drivers.h"

namespace qev::test {
namespace {

// A descriptor whose DACL grants the given rights to Everyone.
struct EveryoneDescriptor {
    // The order matters: the descriptor and the ACL must both be initialised before the entry is
    // added and the ACL attached. The descriptor then points into this object's own acl array, so
    // the object must stay where it was built; a copy would still refer to the first one's array.
    explicit EveryoneDescriptor(ACCESS_MASK rights) {
        EXPECT_EQ(RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION),
                  STATUS_SUCCESS);
        EXPECT_EQ(RtlCreateAcl(reinterpret_cast<PACL>(acl), sizeof acl, ACL_REVISION),
                  STATUS_SUCCESS);
        EXPECT_EQ(RtlAddAccessAllowedAce(reinterpret_cast<PACL>(acl), ACL_REVISION, rights,
                                         SeExports->SeWorldSid),
                  STATUS_SUCCESS);
        EXPECT_EQ(
            RtlSetDaclSecurityDescriptor(&descriptor, TRUE, reinterpret_cast<PACL>(acl), FALSE),
            STATUS_SUCCESS);
    }
    SECURITY_DESCRIPTOR descriptor;
    // An ACL needs 4-byte alignment. The room suffices for the single entry: an 8-byte ACL header,
    // 8 bytes of entry header and mask, and the 12-byte Everyone SID make 28 of 64.
    alignas(4) UCHAR acl[64];
};

// None stands for a descriptor without any DACL, which grants everything to everyone. That is the
// opposite of a DACL with no entries, which grants nothing.
enum class Dacl { Default, EveryoneReadWrite, None };

struct AccessCase {
    const char* name;
    Dacl dacl;
    Identity who;
    ACCESS_MASK access;
    NTSTATUS status;
};

class PlatformAccessTest : public DeviceDriverTest,
                           public ::testing::WithParamInterface<AccessCase> {};

TEST_P(PlatformAccessTest, OpensAreCheckedAgainstTheDacl) {
    const AccessCase& c = GetParam();
    Load();
    if (c.dacl != Dacl::Default) {
        // Replacing the DACL needs WRITE_DAC on the handle, which the administrator gets from the
        // default DACL. The handle is closed again before the open under test.
        FileHandle admin = OpenAs(Identity::Administrator, WRITE_DAC);
        if (c.dacl == Dacl::EveryoneReadWrite) {
            EveryoneDescriptor everyone(GENERIC_READ | GENERIC_WRITE);
            ASSERT_EQ(machine().SetSecurity(admin, &everyone.descriptor), STATUS_SUCCESS);
        } else {
            // A freshly created descriptor has no DACL, so it can be applied as it stands.
            SECURITY_DESCRIPTOR empty;
            RtlCreateSecurityDescriptor(&empty, SECURITY_DESCRIPTOR_REVISION);
            ASSERT_EQ(machine().SetSecurity(admin, &empty), STATUS_SUCCESS);
        }
        ASSERT_EQ(machine().Close(admin), STATUS_SUCCESS);
    }
    // The count is taken here because the administrator's open above has already reached the
    // driver: it is 1 for a replaced DACL and 0 for the default one.
    int creates = driver_.creates;
    FileHandle handle = 0;
    EXPECT_EQ(machine().Open(kTestLink, c.who, &handle, c.access), c.status);
    // A refused open never reaches the driver.
    EXPECT_EQ(driver_.creates, creates + (c.status == STATUS_SUCCESS ? 1 : 0));
    EXPECT_EQ(handle != 0, c.status == STATUS_SUCCESS);
    if (handle != 0) {
        machine().Close(handle);
    }
}

constexpr ACCESS_MASK kReadWrite = GENERIC_READ | GENERIC_WRITE;

// Setting a DACL replaces the old one as a whole, so under EveryoneReadWrite even the
// administrator loses WRITE_DAC. A request for several rights is refused unless all are granted,
// and a kernel open passes whatever the DACL says.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformAccessTest,
    ::testing::Values(
        AccessCase{"DefaultAdmin", Dacl::Default, Identity::Administrator, kReadWrite,
                   STATUS_SUCCESS},
        AccessCase{"DefaultAdminWriteDac", Dacl::Default, Identity::Administrator,
                   kReadWrite | WRITE_DAC, STATUS_SUCCESS},
        AccessCase{"DefaultUser", Dacl::Default, Identity::User, kReadWrite, STATUS_ACCESS_DENIED},
        AccessCase{"DefaultUserRead", Dacl::Default, Identity::User, GENERIC_READ,
                   STATUS_ACCESS_DENIED},
        AccessCase{"DefaultKernel", Dacl::Default, Identity::Kernel, GENERIC_ALL, STATUS_SUCCESS},
        AccessCase{"EveryoneUser", Dacl::EveryoneReadWrite, Identity::User, kReadWrite,
                   STATUS_SUCCESS},
        AccessCase{"EveryoneUserWriteDac", Dacl::EveryoneReadWrite, Identity::User, WRITE_DAC,
                   STATUS_ACCESS_DENIED},
        AccessCase{"EveryoneAdminWriteDac", Dacl::EveryoneReadWrite, Identity::Administrator,
                   WRITE_DAC, STATUS_ACCESS_DENIED},
        AccessCase{"NoDaclUserWriteDac", Dacl::None, Identity::User, kReadWrite | WRITE_DAC,
                   STATUS_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

// What a handle may be used for follows the access it was granted at its open, not the DACL
// at the time of the request.
struct HandleUseCase {
    const char* name;
    Identity who;
    ACCESS_MASK access;
    // The two control columns differ in the access encoded in the control code: any_control needs
    // no right on the handle, read_control needs read access.
    bool read, write, any_control, read_control;  // reaches the driver
};

class PlatformHandleUseTest : public DeviceDriverTest,
                              public ::testing::WithParamInterface<HandleUseCase> {};

TEST_P(PlatformHandleUseTest, RequestsNeedTheAccessTheHandleWasGranted) {
    const HandleUseCase& c = GetParam();
    std::atomic<int> seen{0};
    // The handler holds a reference to seen, so no request may arrive once the test body has
    // ended. It completes what it gets, which the check on done.completed depends on.
    driver_.on_request = [&](PDEVICE_OBJECT, PIRP irp) {
        ++seen;
        return CompleteWith(irp, STATUS_SUCCESS);
    };
    Load();
    FileHandle handle = OpenAs(c.who, c.access);
    // An open that asks for no access must still yield a usable handle, as the UserNoAccess case
    // requires.
    ASSERT_NE(handle, 0u);
    const ULONG any_code = CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_ANY_ACCESS);
    // The final 1 is the read-access bit of the control code. The function numbers 1 and 2 merely
    // keep the two codes apart.
    const ULONG read_code = CTL_CODE(FILE_DEVICE_UNKNOWN, 2, METHOD_BUFFERED, 1);
    struct Use {
        const char* what;
        bool allowed;
        // Wrapping the request in a function delays it until the loop calls it, so that the
        // driver's count can be read directly before.
        std::function<Completion()> issue;
    } uses[] = {
        {"read", c.read, [&] { return machine().Read(handle, 64); }},
        {"write", c.write, [&] { return machine().Write(handle, Bytes(60, 1)); }},
        {"any-access control", c.any_control,
         [&] { return machine().DeviceControl(handle, any_code, {}, 0); }},
        {"read-access control", c.read_control,
         [&] { return machine().DeviceControl(handle, read_code, {}, 0); }},
    };
    for (const Use& use : uses) {
        int before = seen;
        Completion done = use.issue();
        EXPECT_TRUE(done.completed) << use.what;
        EXPECT_EQ(done.status, use.allowed ? STATUS_SUCCESS : STATUS_ACCESS_DENIED) << use.what;
        // A refused request completes with an error but must not reach the driver. For
        // AdminReadOnly the four differences are 1, 0, 1 and 1.
        EXPECT_EQ(seen - before, use.allowed ? 1 : 0) << use.what;
    }
    EXPECT_EQ(machine().Close(handle), STATUS_SUCCESS);
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
}

// The kernel row asks for no access and may still do everything, because requests from a kernel
// handle skip the check that stops the user with the same mask.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformHandleUseTest,
    ::testing::Values(HandleUseCase{"AdminReadWrite", Identity::Administrator, kReadWrite, true,
                                    true, true, true},
                      HandleUseCase{"AdminReadOnly", Identity::Administrator, GENERIC_READ, true,
                                    false, true, true},
                      HandleUseCase{"AdminWriteOnly", Identity::Administrator, GENERIC_WRITE, false,
                                    true, true, false},
                      // An ordinary user may open even an administrators' device asking for no
                      // access; the handle then reads and writes nothing.
                      HandleUseCase{"UserNoAccess", Identity::User, 0, false, false, true, false},
                      HandleUseCase{"KernelNoAccess", Identity::Kernel, 0, true, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

using PlatformSecurityTest = DeviceDriverTest;

TEST_F(PlatformSecurityTest, DeviceInfoReportsWhatAnOrdinaryUserGets) {
    Load();
    auto devices = machine().Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, kTestDevice);
    EXPECT_EQ(devices[0].link, kTestLink);
    EXPECT_TRUE(devices[0].flags & DO_DIRECT_IO);
    EXPECT_FALSE(devices[0].open_to_users);
    EXPECT_FALSE(devices[0].users_may_change_security);

    FileHandle admin = OpenAs(Identity::Administrator, WRITE_DAC);
    EveryoneDescriptor everyone(GENERIC_READ | GENERIC_WRITE);
    ASSERT_EQ(machine().SetSecurity(admin, &everyone.descriptor), STATUS_SUCCESS);
    // The list is fetched again because devices is a copy taken before the DACL changed.
    EXPECT_TRUE(machine().Devices()[0].open_to_users);
    // Read and write for Everyone does not include WRITE_DAC, so opening the device and changing
    // its security are reported separately.
    EXPECT_FALSE(machine().Devices()[0].users_may_change_security);

    // A user's read-write handle cannot rewrite the DACL.
    FileHandle user = OpenAs(Identity::User);
    SECURITY_DESCRIPTOR empty;
    RtlCreateSecurityDescriptor(&empty, SECURITY_DESCRIPTOR_REVISION);
    // Had this descriptor been accepted, its missing DACL would have opened the device to
    // everyone. The check after it confirms that the refused call changed nothing.
    EXPECT_EQ(machine().SetSecurity(user, &empty), STATUS_ACCESS_DENIED);
    EXPECT_FALSE(machine().Devices()[0].users_may_change_security);
    machine().Close(user);
    machine().Close(admin);
}

TEST_F(PlatformSecurityTest, KernelOpenGoesThroughDispatchAndCanDropTheDacl) {
    Load();
    // Each char is widened to one UTF-16 unit, which is correct as long as the link is plain
    // ASCII.
    std::u16string link(kTestLink, kTestLink + strlen(kTestLink));
    for (auto& c : link) {
        c = char16_t(tolower(c));  // names compare without case
    }
    // UNICODE_STRING lengths are in bytes, hence two per character. The string is not terminated
    // and points into link, which must stay alive and unchanged while name is in use.
    UNICODE_STRING name{USHORT(link.size() * 2), USHORT(link.size() * 2), link.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    IO_STATUS_BLOCK io{};
    // WRITE_DAC is requested because the handle is used below to replace the security.
    ASSERT_EQ(ZwOpenFile(&handle, WRITE_DAC, &attributes, &io, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(driver_.creates, 1);
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
    SECURITY_DESCRIPTOR empty;
    RtlCreateSecurityDescriptor(&empty, SECURITY_DESCRIPTOR_REVISION);
    EXPECT_EQ(ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION, &empty), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(driver_.closes, 1);
    // Both answers are read after the handle is closed: the new security belongs to the device and
    // outlasts the handle that set it.
    EXPECT_TRUE(machine().Devices()[0].open_to_users);
    EXPECT_TRUE(machine().Devices()[0].users_may_change_security);
    // The first close made the handle invalid, so closing it again is answered with an error and
    // not passed on as another close.
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
}

TEST_F(PlatformSecurityTest, KernelHandleServicesFailOnRequestWithoutDoingAnything) {
    Load();
    std::u16string link(kTestLink, kTestLink + strlen(kTestLink));
    UNICODE_STRING name{USHORT(link.size() * 2), USHORT(link.size() * 2), link.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    IO_STATUS_BLOCK io{};
    // An injected failure takes effect before the dispatch, so the driver sees no create. It is
    // used up by this call, and the same open then succeeds.
    machine().Faults().FailNext(Service::OpenFile, STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwOpenFile(&handle, WRITE_DAC, &attributes, &io, 0, 0), STATUS_ACCESS_DENIED);
    EXPECT_EQ(driver_.creates, 0);
    ASSERT_EQ(ZwOpenFile(&handle, WRITE_DAC, &attributes, &io, 0, 0), STATUS_SUCCESS);
    SECURITY_DESCRIPTOR empty;
    RtlCreateSecurityDescriptor(&empty, SECURITY_DESCRIPTOR_REVISION);
    machine().Faults().FailNext(Service::SetSecurityObject, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION, &empty), STATUS_UNSUCCESSFUL);
    // The refused call must leave the default DACL in force; a descriptor without a DACL would
    // have turned this true.
    EXPECT_FALSE(machine().Devices()[0].open_to_users);
    // A failed close leaves the handle open. The driver has therefore seen no close yet, and the
    // second attempt must succeed and deliver exactly one.
    machine().Faults().FailNext(Service::Close, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ZwClose(handle), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(driver_.closes, 0);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(driver_.closes, 1);
}

TEST_F(PlatformSecurityTest, UnknownNamesAndDuplicateDevicesAreRefused) {
    Load();
    FileHandle handle = 0;
    EXPECT_EQ(machine().Open("\\DosDevices\\Global\\Nothing", Identity::Administrator, &handle),
              STATUS_OBJECT_NAME_NOT_FOUND);
    NDIS_STRING name = NDIS_STRING_CONST("\\Device\\Other");
    // The device name is unused and the link differs from the registered one in case alone, so the
    // collision must come from comparing links without regard to case.
    NDIS_STRING link = NDIS_STRING_CONST("\\DOSDEVICES\\GLOBAL\\QEVTEST");
    // An empty table is enough, since both registrations are expected to fail and no request will
    // be dispatched through it.
    PDRIVER_DISPATCH table[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    PDEVICE_OBJECT object = nullptr;
    NDIS_HANDLE device = nullptr;
    EXPECT_EQ(NdisMRegisterDevice(driver_.wrapper, &name, &link, table, &object, &device),
              STATUS_OBJECT_NAME_COLLISION);
    machine().Faults().FailNext(Service::RegisterDevice, NDIS_STATUS_RESOURCES);
    // This link is free, so the refusal can only be the injected one and not another collision.
    NDIS_STRING fresh = NDIS_STRING_CONST("\\DosDevices\\Global\\Fresh");
    EXPECT_EQ(NdisMRegisterDevice(driver_.wrapper, &name, &fresh, table, &object, &device),
              NDIS_STATUS_RESOURCES);
    // Neither refused registration may leave an entry behind; the one device is that of Load().
    EXPECT_EQ(machine().Devices().size(), 1u);
}

TEST_F(PlatformSecurityTest, AnEmptyDispatchEntryCompletesWithInvalidDeviceRequest) {
    Load();
    FileHandle handle = OpenAs(Identity::Administrator);
    // The driver has no routine for flushes, so the machine itself must complete the request, or
    // the caller would be left waiting.
    Completion flush = machine().SendRequest(handle, IRP_MJ_FLUSH_BUFFERS);
    EXPECT_TRUE(flush.completed);
    EXPECT_EQ(flush.status, STATUS_INVALID_DEVICE_REQUEST);
    machine().Close(handle);
}

}  // namespace
}  // namespace qev::test
