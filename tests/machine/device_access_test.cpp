// Who may open the control device: administrators only by default; with AllowNonAdmin every user
// may read and write it, while rewriting its security stays with the administrators.
#include <ntifs.h>

#include "tests/machine/device_test_support.h"

namespace qev::test {
namespace {

// Starts an adapter under various AllowNonAdmin settings and checks who can open its control
// device, both by trying opens as a user or an administrator and by looking at the device's
// recorded security. Device() is the tests' view of that security, while the status text read
// through an open handle gives the open count and the site of the last recorded failure. Tests
// that run several cases halt their adapter at the end of a round, because Device() finds nothing
// unless exactly one device exists.
class DeviceAccessTest : public DeviceTest {
  protected:
    // Takes a fresh snapshot on each call and points into it, so a pointer from an earlier call
    // must not be kept. Null stands for no device as well as for several, which is why the tests
    // assert on it before they look at the fields.
    const DeviceInfo* Device() {
        devices_ = machine().Devices();
        return devices_.size() == 1 ? &devices_[0] : nullptr;
    }
    std::vector<DeviceInfo> devices_;
};

// One handle is opened here, yet the count reads 2: the driver opened its own device to set the
// security, and that open is counted too. The error field stays empty, so nothing on that path
// recorded a failure.
TEST_F(DeviceAccessTest, OpenToEveryUserCountsTheDriversOwnOpen) {
    StartAdapter({{"AllowNonAdmin", RegistryValue::Integer(1)}});
    ASSERT_NE(Device(), nullptr);
    EXPECT_TRUE(Device()->open_to_users);
    EXPECT_FALSE(Device()->users_may_change_security);

    FileHandle handle = OpenDevice(kGuid, Identity::User);
    std::string text = StatusText(handle);
    EXPECT_NE(text.find(" #O=2 "), std::string::npos) << text;
    EXPECT_EQ(ErrorFieldOf(text), "(null)/0");
}

TEST_F(DeviceAccessTest, OrdinaryUserExchangesFramesButCannotRewriteSecurity) {
    AdapterId id = StartAdapter({{"AllowNonAdmin", RegistryValue::Integer(1)}});
    FileHandle handle = OpenDevice(kGuid, Identity::User);
    ASSERT_EQ(Control(handle, CtlSetMediaState, Le32(1)).status, STATUS_SUCCESS);

    Bytes outbound = PlainFrame(98, 1);
    ASSERT_EQ(SendFrame(id, outbound), NDIS_STATUS_SUCCESS);
    Completion read = machine().Read(handle, 1514);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.data, outbound);

    Bytes inbound = PlainFrame(60, 9);
    Completion write = machine().Write(handle, inbound);
    EXPECT_EQ(write.status, STATUS_SUCCESS);
    std::vector<ReceivedFrame> received = machine().Received(id);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].Frame(), inbound);

    // The handle holds no right to the security, and none can be asked for.
    SECURITY_DESCRIPTOR empty;
    ASSERT_EQ(RtlCreateSecurityDescriptor(&empty, SECURITY_DESCRIPTOR_REVISION), STATUS_SUCCESS);
    // A descriptor without any DACL would lift the restrictions if it were accepted, so the
    // refusal has to come from the rights of the handle, not from a malformed descriptor.
    EXPECT_NE(machine().SetSecurity(handle, &empty), STATUS_SUCCESS);
    ASSERT_EQ(machine().Close(handle), STATUS_SUCCESS);
    FileHandle writeDac = 0;
    EXPECT_EQ(machine().Open(LinkNameOf(kGuid), Identity::User, &writeDac, WRITE_DAC),
              STATUS_ACCESS_DENIED);
    // One refused right fails the whole open, although reading and writing alone would be granted
    // to this user.
    EXPECT_EQ(machine().Open(LinkNameOf(kGuid), Identity::User, &writeDac,
                             GENERIC_READ | GENERIC_WRITE | WRITE_OWNER),
              STATUS_ACCESS_DENIED);
    // An administrator still may.
    EXPECT_EQ(machine().Open(LinkNameOf(kGuid), Identity::Administrator, &writeDac, WRITE_DAC),
              STATUS_SUCCESS);
}

TEST_F(DeviceAccessTest, WithoutTheValueOnlyAdministratorsOpen) {
    struct Case {
        std::optional<RegistryValue> value;
    };
    // No value, a zero, and a "1" of the wrong registry type must have the same effect: only an
    // integer other than zero may open the device to users.
    const Case cases[] = {
        {std::nullopt}, {RegistryValue::Integer(0)}, {RegistryValue::String("1")}};
    for (const Case& c : cases) {
        Registry values;
        if (c.value) {
            values["AllowNonAdmin"] = *c.value;
        }
        AdapterId id = StartAdapter(values);
        ASSERT_NE(Device(), nullptr);
        EXPECT_FALSE(Device()->open_to_users);
        FileHandle handle = 0;
        EXPECT_EQ(machine().Open(LinkNameOf(kGuid), Identity::User, &handle), STATUS_ACCESS_DENIED);
        handle = OpenDevice();
        // The count is 1 here, the test's own handle. The driver does not open its device when it
        // has no security to change, and the user's refused open is not counted.
        EXPECT_NE(StatusText(handle).find(" #O=1 "), std::string::npos);
        machine().HaltAdapter(id);
    }
}

TEST_F(DeviceAccessTest, EachFailingStepRecordsItsSiteAndTheAdapterRuns) {
    struct Case {
        Service service;
        // Which call of the service fails, counted from 1. A 3 lets two calls succeed first, so
        // the failure strikes while the list of access entries is partly built.
        unsigned nth;
        ULONG site;
        const char* opens;  // "#O" once the test has opened the device
        bool openToUsers;
    };
    // The count tells how far the driver came. Failures up to its own open leave only the test's
    // open, 1; a failure to set the security comes after that open, so the test's makes 2. Closing
    // comes last, when the security is already in place, so that case alone ends open to users.
    const Case cases[] = {
        {Service::CreateSecurityDescriptor, 1, kSiteSecurityDescriptorFailed, "1", false},
        {Service::CreateAcl, 1, kSiteSecurityDescriptorFailed, "1", false},
        {Service::AddAccessAllowedAce, 1, kSiteSecurityDescriptorFailed, "1", false},
        {Service::AddAccessAllowedAce, 3, kSiteSecurityDescriptorFailed, "1", false},
        {Service::SetDaclSecurityDescriptor, 1, kSiteSecurityDescriptorFailed, "1", false},
        {Service::OpenFile, 1, kSiteOpenDeviceFailed, "1", false},
        {Service::SetSecurityObject, 1, kSiteSetSecurityFailed, "2", false},
        {Service::Close, 1, kSiteCloseDeviceFailed, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("site " + std::to_string(c.site));
        machine().Faults().FailNext(c.service, STATUS_UNSUCCESSFUL, c.nth);
        AdapterId id = StartAdapter({{"AllowNonAdmin", RegistryValue::Integer(1)}});
        // Cleared once the start is over, so that a fault left unused cannot strike the opens and
        // closes that the test makes itself.
        machine().Faults().Clear();
        ASSERT_NE(Device(), nullptr);
        EXPECT_EQ(Device()->open_to_users, c.openToUsers);
        EXPECT_FALSE(Device()->users_may_change_security);
        if (c.service == Service::Close) {
            // The driver's handle could not be closed, so it still holds the device; the
            // driver-wide record shows through another adapter, and this one keeps running.
            AdapterId other = StartAdapter({}, kOtherGuid);
            std::string text = StatusText(OpenDevice(kOtherGuid));
            EXPECT_EQ(SiteOf(text), long(c.site)) << text;
            EXPECT_EQ(machine().QueryOid(id, OID_GEN_MEDIA_CONNECT_STATUS, 4).status,
                      NDIS_STATUS_SUCCESS);
            machine().HaltAdapter(other);
        } else {
            FileHandle handle = OpenDevice();
            std::string text = StatusText(handle);
            EXPECT_EQ(SiteOf(text), long(c.site)) << text;
            EXPECT_NE(text.find(std::string(" #O=") + c.opens + " "), std::string::npos) << text;
            EXPECT_EQ(StateOf(text), "AT?c");
        }
        machine().HaltAdapter(id);
    }
}

}  // namespace
}  // namespace qev::test
