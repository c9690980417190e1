// The status text as the process gets it through CtlGetStatusText.
#include "tests/machine/device_test_support.h"

namespace qev::test {
namespace {

// Sends CtlGetStatusText to a started adapter and checks the status, returned length and text. The
// tests of buffer size and formatter failure send the control code themselves, since they need a
// chosen output size. The others first change something on an adapter, then read the line through
// StatusText and pick out single fields with helpers such as StateOf.
class StatusTextRequestTest : public DeviceTest {};

constexpr char kFreshText[] =
    "State=AT?c Err=[(null)/0] #O=1 Tx=[0,0] Rx=[0,0] IrpQ=[0,0,16] PktQ=[0,0,64] InjQ=[0,0,16]";
// Later tests use 90 as a plain number: the text fills bytes 0 to 89, so 91 is the smallest output
// that also holds the terminator.
static_assert(sizeof(kFreshText) - 1 == 90);

TEST_F(StatusTextRequestTest, FreshAdapterShowsTheWholeLine) {
    StartAdapter();
    FileHandle handle = OpenDevice();
    Completion c = Control(handle, CtlGetStatusText, {}, 200);
    EXPECT_EQ(c.status, STATUS_SUCCESS);
    EXPECT_EQ(c.information, 200u);
    ASSERT_EQ(c.data.size(), 200u);
    EXPECT_EQ(TextOf(c.data), kFreshText);
    EXPECT_EQ(Bytes(c.data.begin() + 90, c.data.end()), Bytes(110, 0));
}

TEST_F(StatusTextRequestTest, ShortBufferGetsTheStartOfTheLine) {
    StartAdapter();
    FileHandle handle = OpenDevice();
    struct Case {
        ULONG output;
        ULONG input;
        NTSTATUS status;
        std::string text;
    };
    // A cut text gives its last byte to the terminator: 20 bytes carry 19 characters, and 90 bytes
    // lose just the closing bracket. One byte more turns the overflow into success.
    const Case cases[] = {
        {20, 0, STATUS_BUFFER_OVERFLOW, "State=AT?c Err=[(nu"},
        {90, 0, STATUS_BUFFER_OVERFLOW, std::string(kFreshText, 89)},
        {91, 0, STATUS_SUCCESS, kFreshText},
        // A buffer that holds only input: nothing fits.
        {0, 8, STATUS_BUFFER_OVERFLOW, ""},
        // No buffer at all.
        {0, 0, STATUS_INVALID_PARAMETER, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        Completion r = Control(handle, CtlGetStatusText, Bytes(c.input, 'x'), c.output);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.information, c.output) << "the whole output counts as returned";
        if (c.output > 0) {
            ASSERT_EQ(r.data.size(), c.output);
            EXPECT_EQ(TextOf(r.data), c.text);
            EXPECT_EQ(r.data.back(), 0);
        }
    }
    // Requests for the text record nothing.
    EXPECT_EQ(ErrorFieldOf(StatusText(handle)), "(null)/0");
}

TEST_F(StatusTextRequestTest, FormatterStatusIsPassedOn) {
    StartAdapter();
    FileHandle handle = OpenDevice();
    // With room for the whole text the request succeeds unless the formatter fails.
    ASSERT_EQ(Control(handle, CtlGetStatusText, {}, 1024).status, STATUS_SUCCESS);
    // Armed after the first request, so that the second one meets the failure. The first has shown
    // that 1024 bytes suffice, so an overflow status here can't mean a short buffer.
    machine().Faults().FailNext(Service::Format, STATUS_INVALID_PARAMETER);
    Completion c = Control(handle, CtlGetStatusText, {}, 1024);
    // The image formats with the kernel headers' inline RtlStringCbPrintfExA, which makes
    // STATUS_BUFFER_OVERFLOW of any failure of the kernel's _vsnprintf under it.
    EXPECT_EQ(c.status, DriverIsImage() ? STATUS_BUFFER_OVERFLOW : STATUS_INVALID_PARAMETER);
    EXPECT_EQ(c.information, 1024u);
}

TEST_F(StatusTextRequestTest, OneAdaptersFailureShowsOnEveryAdapter) {
    StartAdapter({}, kGuid);
    StartAdapter({}, kOtherGuid);
    FileHandle first = OpenDevice(kGuid);
    FileHandle second = OpenDevice(kOtherGuid);
    // Three bytes are too few for the MTU, which records an error through the first handle. The
    // second handle must show the same site, though nothing failed on its adapter.
    Completion mtu = Control(first, CtlGetMtu, {}, 3);
    EXPECT_EQ(mtu.status, STATUS_BUFFER_TOO_SMALL);
    for (FileHandle handle : {first, second}) {
        std::string text = StatusText(handle);
        EXPECT_EQ(SiteOf(text), long(kSiteGetMtuTooSmall)) << text;
        EXPECT_NE(ErrorFieldOf(text).find("qevdrvr"), std::string::npos) << text;
    }
}

TEST_F(StatusTextRequestTest, PowerStateShowsInTheStateWord) {
    AdapterId id = StartAdapter();
    FileHandle handle = OpenDevice();
    // The digit is the D-number, not the enum value: NdisDeviceStateD3 is 4 and shows as 3.
    // Returning to D0 shows 0, not the ? of a fresh adapter.
    ASSERT_EQ(machine().SetOid(id, OID_PNP_SET_POWER, Le32(NdisDeviceStateD3)).status,
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(StateOf(StatusText(handle)), "aT3c");
    ASSERT_EQ(machine().SetOid(id, OID_PNP_SET_POWER, Le32(NdisDeviceStateD0)).status,
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(StateOf(StatusText(handle)), "AT0c");
}

TEST_F(StatusTextRequestTest, QueuesShowCountHighWaterAndCapacity) {
    AdapterId id = StartAdapter({{"MediaStatus", RegistryValue::Integer(1)}});
    FileHandle handle = OpenDevice();
    // Both frames go in before any read, so PktQ reaches 2; the two reads empty it, but the high
    // water stays. The third read finds no packet and is left waiting, which gives IrpQ=[1,1,16].
    ASSERT_EQ(SendFrame(id, PlainFrame(60, 1)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SendFrame(id, PlainFrame(60, 2)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(machine().Read(handle, 1514).status, STATUS_SUCCESS);
    EXPECT_EQ(machine().Read(handle, 1514).status, STATUS_SUCCESS);
    RequestId waiting = machine().ReadAsync(handle, 1514);
    ASSERT_FALSE(machine().Request(waiting).completed);
    std::string text = StatusText(handle);
    EXPECT_NE(text.find("IrpQ=[1,1,16] PktQ=[0,2,64] InjQ=[0,0,16]"), std::string::npos) << text;
    EXPECT_EQ(FieldOf(text, "Tx"), "2,0");
    EXPECT_EQ(StateOf(text), "AT?C");
}

}  // namespace
}  // namespace qev::test
