// The control device's names, made from the adapter's name from its first "{" on, and the
// limit that the 80-byte name buffers set.
#include "tests/machine/device_test_support.h"

namespace qev::test {
namespace {

// Starts adapters under chosen names and checks the device and link names that result, then that
// the link opens and that halting removes the device. Names too long for the buffers must fail the
// start and leave nothing behind. With two adapters at once, requests through one handle must
// reach only the adapter it belongs to.
class DeviceCreationTest : public DeviceTest {};

TEST_F(DeviceCreationTest, NamesComeFromTheBracedTail) {
    struct Case {
        std::string adapterName;
        std::string device;
        std::string link;
    };
    // The first brace counts, not the last: "a{b{c}" gives "{b{c}". No closing brace is needed, so
    // a lone "{" is a valid tail.
    const Case cases[] = {
        {kGuid, "\\Device\\{0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D9}.qev",
         "\\DosDevices\\Global\\{0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D9}.qev"},
        {std::string("Adapter #2 ") + kGuid, "\\Device\\{0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D9}.qev",
         "\\DosDevices\\Global\\{0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D9}.qev"},
        {"a{b{c}", "\\Device\\{b{c}.qev", "\\DosDevices\\Global\\{b{c}.qev"},
        {"{", "\\Device\\{.qev", "\\DosDevices\\Global\\{.qev"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.adapterName);
        AdapterId id = StartAdapter({}, c.adapterName);
        std::vector<DeviceInfo> devices = machine().Devices();
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].name, c.device);
        EXPECT_EQ(devices[0].link, c.link);
        EXPECT_TRUE(devices[0].flags & DO_DIRECT_IO);
        FileHandle handle = 0;
        ASSERT_EQ(machine().Open(c.link, Identity::Administrator, &handle), STATUS_SUCCESS);
        // A new device starts with empty queues; the last number of each group is the queue's
        // capacity.
        EXPECT_NE(StatusText(handle).find("IrpQ=[0,0,16] PktQ=[0,0,64] InjQ=[0,0,16]"),
                  std::string::npos);
        machine().HaltAdapter(id);
        EXPECT_TRUE(machine().Devices().empty());
    }
}

TEST_F(DeviceCreationTest, TailMayHoldAtMost56Characters) {
    for (size_t tail : {size_t(55), size_t(56), size_t(57), size_t(80)}) {
        SCOPED_TRACE(tail);
        // The braces are part of the tail, hence two letters fewer. The prefix is there to show
        // that it does not count towards the limit.
        std::string name = "prefix-before-the-brace{" + std::string(tail - 2, 'A') + "}";
        int64_t before = machine().LiveBlocks();
        Registry registry;
        registry["MiniportName"] = RegistryValue::String(name);
        AdapterId id = machine().AddAdapter(name, registry);
        NDIS_STATUS status = machine().StartAdapter(id);
        if (tail <= 56) {
            ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
            std::vector<DeviceInfo> devices = machine().Devices();
            ASSERT_EQ(devices.size(), 1u);
            // The link has 19 characters before the tail and 4 after it. A tail of 56 gives 79,
            // which with the terminating null fills the 80-byte buffer; 57 would need 81.
            EXPECT_EQ(devices[0].link.size(), 19 + tail + 4);
            machine().HaltAdapter(id);
        } else {
            EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
            EXPECT_TRUE(machine().Devices().empty());
            EXPECT_FALSE(machine().Adapter(id).shutdown_handler_registered);
            // Counted before the adapter was added, so a failed start must have given back every
            // block it took.
            EXPECT_EQ(machine().LiveBlocks(), before);
        }
    }
}

TEST_F(DeviceCreationTest, EachAdapterHasItsOwnDevice) {
    AdapterId first = StartAdapter({}, kGuid);
    AdapterId second = StartAdapter({}, kOtherGuid);
    EXPECT_EQ(machine().Devices().size(), 2u);
    FileHandle a = OpenDevice(kGuid);
    FileHandle b = OpenDevice(kOtherGuid);
    ASSERT_EQ(Control(a, CtlSetMediaState, Le32(1)).status, STATUS_SUCCESS);
    EXPECT_EQ(machine().StatusIndications(first).size(), 1u);
    EXPECT_TRUE(machine().StatusIndications(second).empty());
    // Asked through the second handle, so the address must be the second adapter's.
    Completion mac = Control(b, CtlGetMacAddress, {}, 6);
    EXPECT_EQ(mac.data, Bytes({0x00, 0xFF, 0x11, 0x22, 0x33, 0x44}));
}

}  // namespace
}  // namespace qev::test
