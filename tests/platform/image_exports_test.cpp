// The exports that a loaded driver image binds its imports to: found by module and name, called
// in the Windows x64 convention, and the kernel's data where the kernel headers read it.
#include <ntifs.h>

#include <ndis.h>

#include <cstring>
#include <string>

#include "platform/src/image/exports.h"
#include "tests/platform/platform_fixture.h"

namespace qev::test {
namespace {

#if defined(__x86_64__)

#define WINDOWS_X64 __attribute__((ms_abi))

// What the x64 image of the driver imports (llvm-objdump -p qev.sys), less the exception
// handler, which belongs to the exception dispatcher.
const char* const kImageImports[][2] = {
    {"NDIS.SYS", "NDIS_BUFFER_TO_SPAN_PAGES"},
    {"NDIS.SYS", "NdisAllocateMemoryWithTag"},
    {"NDIS.SYS", "NdisCloseConfiguration"},
    {"NDIS.SYS", "NdisFreeMemory"},
    {"NDIS.SYS", "NdisInitializeWrapper"},
    {"NDIS.SYS", "NdisMDeregisterAdapterShutdownHandler"},
    {"NDIS.SYS", "NdisMDeregisterDevice"},
    {"NDIS.SYS", "NdisMRegisterAdapterShutdownHandler"},
    {"NDIS.SYS", "NdisMRegisterDevice"},
    {"NDIS.SYS", "NdisMRegisterMiniport"},
    {"NDIS.SYS", "NdisMRegisterUnloadHandler"},
    {"NDIS.SYS", "NdisMSetAttributesEx"},
    {"NDIS.SYS", "NdisMSleep"},
    {"NDIS.SYS", "NdisOpenConfiguration"},
    {"NDIS.SYS", "NdisReadConfiguration"},
    {"NDIS.SYS", "NdisTerminateWrapper"},
    {"ntoskrnl.exe", "IoReleaseCancelSpinLock"},
    {"ntoskrnl.exe", "IofCompleteRequest"},
    {"ntoskrnl.exe", "KeAcquireSpinLockRaiseToDpc"},
    {"ntoskrnl.exe", "KeFlushQueuedDpcs"},
    {"ntoskrnl.exe", "KeInitializeDpc"},
    {"ntoskrnl.exe", "KeInsertQueueDpc"},
    {"ntoskrnl.exe", "KeReleaseSpinLock"},
    {"ntoskrnl.exe", "KeRemoveQueueDpc"},
    {"ntoskrnl.exe", "MmMapLockedPages"},
    {"ntoskrnl.exe", "MmMapLockedPagesSpecifyCache"},
    {"ntoskrnl.exe", "RtlAddAccessAllowedAce"},
    {"ntoskrnl.exe", "RtlAnsiStringToUnicodeString"},
    {"ntoskrnl.exe", "RtlCreateAcl"},
    {"ntoskrnl.exe", "RtlCreateSecurityDescriptor"},
    {"ntoskrnl.exe", "RtlFreeAnsiString"},
    {"ntoskrnl.exe", "RtlFreeUnicodeString"},
    {"ntoskrnl.exe", "RtlLengthSid"},
    {"ntoskrnl.exe", "RtlSetDaclSecurityDescriptor"},
    {"ntoskrnl.exe", "RtlUnicodeStringToAnsiString"},
    {"ntoskrnl.exe", "SeExports"},
    {"ntoskrnl.exe", "ZwClose"},
    {"ntoskrnl.exe", "ZwOpenFile"},
    {"ntoskrnl.exe", "ZwSetSecurityObject"},
    {"ntoskrnl.exe", "_vsnprintf"},
    {"ntoskrnl.exe", "memcmp"},
    {"ntoskrnl.exe", "memcpy"},
    {"ntoskrnl.exe", "memset"},
};

template <class Routine>
Routine Bound(const char* module, const char* name) {
    const ImageExport* entry = FindImageExport(module, name);
    return entry != nullptr ? reinterpret_cast<Routine>(entry->address) : nullptr;
}

using ImageExportsTest = PlatformTest;

TEST_F(ImageExportsTest, EveryImportOfTheImageIsFoundAndOnlySeExportsIsData) {
    for (const auto& import : kImageImports) {
        const ImageExport* entry = FindImageExport(import[0], import[1]);
        ASSERT_NE(entry, nullptr) << import[0] << "!" << import[1];
        EXPECT_NE(entry->address, nullptr) << import[1];
        EXPECT_EQ(entry->data, std::string(import[1]) == "SeExports") << import[1];
    }
}

TEST_F(ImageExportsTest, ModulesCompareWithoutCaseAndNamesExactly) {
    EXPECT_NE(FindImageExport("ndis.sys", "NdisMSleep"), nullptr);
    EXPECT_NE(FindImageExport("NTOSKRNL.EXE", "ZwClose"), nullptr);
    EXPECT_EQ(FindImageExport("NDIS.SYS", "ndismsleep"), nullptr);
    EXPECT_EQ(FindImageExport("ntoskrnl.exe", "NdisMSleep"), nullptr);  // NDIS's, not the kernel's
    EXPECT_EQ(FindImageExport("HAL.dll", "KeAcquireSpinLockRaiseToDpc"), nullptr);
    EXPECT_EQ(FindImageExport("ntoskrnl.exe", "KeBugCheckEx"), nullptr);
    EXPECT_EQ(FindImageExport("ntoskrnl", "ZwClose"), nullptr);
    EXPECT_EQ(FindImageExport(nullptr, "ZwClose"), nullptr);
}

// The kernel headers read the SIDs at their offsets in SE_EXPORTS through the pointer that the
// data export holds.
TEST_F(ImageExportsTest, SeExportsBindsToTheVariableWithTheSidsAtTheKernelsOffsets) {
    const ImageExport* entry = FindImageExport("ntoskrnl.exe", "SeExports");
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->address, static_cast<void*>(&SeExports));
    const auto* exports = *static_cast<const uint8_t* const*>(entry->address);
    struct SidAt {
        size_t offset;
        Bytes sid;
    };
    const SidAt cases[] = {
        {192, {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},                 // everyone: S-1-1-0
        {264, {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}},                // local system: S-1-5-18
        {272, {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0}}  // administrators: S-1-5-32-544
    };
    for (const SidAt& c : cases) {
        const uint8_t* sid;
        memcpy(&sid, exports + c.offset, sizeof sid);
        ASSERT_NE(sid, nullptr) << c.offset;
        EXPECT_EQ(Bytes(sid, sid + c.sid.size()), c.sid) << c.offset;
    }
}

// Called as an image calls them: a routine of the host's convention would find its arguments
// in other registers.
TEST_F(ImageExportsTest, ServicesTakeTheirArgumentsInTheWindowsConvention) {
    auto copy = Bound<void*(WINDOWS_X64*)(void*, const void*, size_t)>("ntoskrnl.exe", "memcpy");
    auto fill = Bound<void*(WINDOWS_X64*)(void*, int, size_t)>("ntoskrnl.exe", "memset");
    auto compare =
        Bound<int(WINDOWS_X64*)(const void*, const void*, size_t)>("ntoskrnl.exe", "memcmp");
    ASSERT_TRUE(copy && fill && compare);
    char a[8] = "abcdefg";
    char b[8] = {};
    EXPECT_EQ(copy(b, a, 5), b);
    EXPECT_STREQ(b, "abcde");
    EXPECT_EQ(fill(b + 1, 'z', 3), b + 1);
    EXPECT_STREQ(b, "azzze");
    EXPECT_LT(compare(a, b, 5), 0);
    EXPECT_EQ(compare(a, b, 1), 0);

    auto acquire =
        Bound<KIRQL(WINDOWS_X64*)(PKSPIN_LOCK)>("ntoskrnl.exe", "KeAcquireSpinLockRaiseToDpc");
    auto release =
        Bound<VOID(WINDOWS_X64*)(PKSPIN_LOCK, KIRQL)>("ntoskrnl.exe", "KeReleaseSpinLock");
    ASSERT_TRUE(acquire && release);
    KSPIN_LOCK lock = 0;
    EXPECT_EQ(acquire(&lock), PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_NE(lock, 0u);
    release(&lock, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock, 0u);

    // Three arguments in the Windows registers, one of them a 32-bit tag.
    auto allocate = Bound<NDIS_STATUS(WINDOWS_X64*)(PVOID*, UINT, ULONG)>(
        "NDIS.SYS", "NdisAllocateMemoryWithTag");
    auto release_memory =
        Bound<VOID(WINDOWS_X64*)(PVOID, UINT, UINT)>("NDIS.SYS", "NdisFreeMemory");
    ASSERT_TRUE(allocate && release_memory);
    PVOID block = nullptr;
    ASSERT_EQ(allocate(&block, 40, Tag("Imgx")), NDIS_STATUS_SUCCESS);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(machine().PoolOf(Tag("Imgx")).live_bytes, 40);
    release_memory(block, 40, 0);
    EXPECT_EQ(machine().PoolOf(Tag("Imgx")).live_blocks, 0);
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
}

// The kernel's copy raises on a buffer marked as faulting, as RtlCopyMemory does: in an image
// the kernel headers' RtlCopyMemory is this copy.
TEST_F(ImageExportsTest, TheKernelsCopyRaisesOnAFaultingBuffer) {
    auto copy = Bound<void*(WINDOWS_X64*)(void*, const void*, size_t)>("ntoskrnl.exe", "memcpy");
    ASSERT_NE(copy, nullptr);
    PacketSpec spec = PacketSpec::Frame(Bytes(32, 7));
    spec.faulting_buffer = 0;
    Packet packet(spec);
    void* data = MmGetMdlVirtualAddress(packet.get()->Private.Head);
    uint8_t out[32] = {};
    bool faulted = false;
    SEH_TRY {
        copy(out, data, sizeof out);
    }
    SEH_EXCEPT {
        faulted = true;
    }
    EXPECT_TRUE(faulted);
}

// _vsnprintf as an image calls it: a Windows va_list, Windows' widths, Windows' return values.
using VsnprintfRoutine = int(WINDOWS_X64*)(char*, size_t, const char*, __builtin_ms_va_list);

// Calls the bound _vsnprintf with its arguments in a Windows va_list.
int WINDOWS_X64 FormatThrough(char* buffer, size_t count, const char* format, ...) {
    auto routine = Bound<VsnprintfRoutine>("ntoskrnl.exe", "_vsnprintf");
    if (routine == nullptr) {
        ADD_FAILURE() << "no _vsnprintf";
        return -2;
    }
    __builtin_ms_va_list args;
    __builtin_ms_va_start(args, format);
    int result = routine(buffer, count, format, args);
    __builtin_ms_va_end(args);
    return result;
}

constexpr char kUntouched = '#';

struct VsnprintfCase {
    const char* name;
    size_t count;
    int result;
    const char* text;  // the bytes written, NUL included where one is
    int (*call)(char* buffer, size_t count);
};

void PrintTo(const VsnprintfCase& c, std::ostream* os) {
    *os << c.name;
}

class ImageVsnprintfTest : public PlatformTest,
                           public ::testing::WithParamInterface<VsnprintfCase> {};

TEST_P(ImageVsnprintfTest, FormatsAsWindowsDoes) {
    const VsnprintfCase& c = GetParam();
    char buffer[64];
    memset(buffer, kUntouched, sizeof buffer);
    EXPECT_EQ(c.call(buffer, c.count), c.result);
    const size_t written =
        c.text != nullptr ? strlen(c.text) + (c.result >= 0 && size_t(c.result) < c.count) : 0;
    if (c.text != nullptr) {
        EXPECT_EQ(std::string(buffer, written), std::string(c.text, written));
    }
    for (size_t i = written; i < sizeof buffer; ++i) {
        ASSERT_EQ(buffer[i], kUntouched) << "byte " << i;
    }
}

// A 64-bit slot whose upper half is not the argument's: Windows reads 32 bits for %d and %ld.
constexpr long long kLowSeven = 0x7FFFFFFF00000007LL;

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageVsnprintfTest,
    ::testing::Values(
        VsnprintfCase{"TextAndNumbers", 64, 18, "[ab] -3 4294967295",
                      [](char* b, size_t n) {
                          return FormatThrough(b, n, "[%s] %d %u", "ab", -3, 4294967295u);
                      }},
        VsnprintfCase{
            "LongIsThirtyTwoBits", 64, 3, "7 7",
            [](char* b, size_t n) { return FormatThrough(b, n, "%d %ld", kLowSeven, kLowSeven); }},
        VsnprintfCase{"SixtyFourBitWidths", 64, 34, "8589934592 -8589934592 17179869184",
                      [](char* b, size_t n) {
                          return FormatThrough(b, n, "%I64d %lld %Iu", 8589934592LL, -8589934592LL,
                                               size_t(17179869184ULL));
                      }},
        VsnprintfCase{"ShortAndChar", 64, 9, "4660 52 A",
                      [](char* b, size_t n) {
                          return FormatThrough(b, n, "%hd %hhu %c", 0x51234, 0x1234, 'A');
                      }},
        VsnprintfCase{"FlagsWidthsAndStars", 64, 17, "  x|0042|-5  |ab|",
                      [](char* b, size_t n) {
                          return FormatThrough(b, n, "%3s|%04x|%-*d|%.*s|", "x", 0x42, 4, -5, 2,
                                               "abcdef");
                      }},
        VsnprintfCase{"PointerAtFullWidth", 64, 16, "00000000DEADBEEF",
                      [](char* b, size_t n) {
                          return FormatThrough(b, n, "%p",
                                               reinterpret_cast<void*>(uintptr_t(0xDEADBEEF)));
                      }},
        VsnprintfCase{"NullString", 64, 8, "<(null)>",
                      [](char* b, size_t n) {
                          return FormatThrough(b, n, "<%s>", static_cast<const char*>(nullptr));
                      }},
        VsnprintfCase{"Percent", 64, 4, "100%",
                      [](char* b, size_t n) { return FormatThrough(b, n, "%d%%", 100); }},
        // Exactly `count` characters: all of them, no NUL, and their count.
        VsnprintfCase{"FillsTheCountWithoutANul", 4, 4, "abcd",
                      [](char* b, size_t n) { return FormatThrough(b, n, "ab%s", "cd"); }},
        // Longer than `count`: the first `count` characters, no NUL, and -1.
        VsnprintfCase{"TruncatesToTheCount", 3, -1, "abc",
                      [](char* b, size_t n) { return FormatThrough(b, n, "ab%s", "cd"); }},
        VsnprintfCase{"WritesNothingForCountZero", 0, -1, nullptr,
                      [](char* b, size_t n) { return FormatThrough(b, n, "a"); }},
        // What the kernel's formatter refuses: no count of characters, nothing written.
        VsnprintfCase{"RefusesN", 64, -1, nullptr,
                      [](char* b, size_t n) {
                          int count = 0;
                          return FormatThrough(b, n, "ab%n", &count);
                      }},
        VsnprintfCase{"RefusesWideStrings", 64, -1, nullptr,
                      [](char* b, size_t n) { return FormatThrough(b, n, "%ls", L"wide"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The image's formatter is the kernel headers' inline RtlStringCbPrintfExA over _vsnprintf: a
// formatter failure made to happen makes the nth _vsnprintf fail, writing nothing.
TEST_F(ImageExportsTest, AFormatterFailureMakesTheNthVsnprintfFail) {
    machine().Faults().FailNext(Service::Format, STATUS_INVALID_PARAMETER, 2);
    char buffer[16];
    memset(buffer, kUntouched, sizeof buffer);
    EXPECT_EQ(FormatThrough(buffer, sizeof buffer, "%d", 1), 1);
    memset(buffer, kUntouched, sizeof buffer);
    EXPECT_EQ(FormatThrough(buffer, sizeof buffer, "%d", 2), -1);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, kUntouched));
    EXPECT_EQ(FormatThrough(buffer, sizeof buffer, "%d", 3), 1);
    EXPECT_EQ(std::string(buffer, 2), std::string("3\0", 2));
}

#endif  // __x86_64__

}  // namespace
}  // namespace qev::test
