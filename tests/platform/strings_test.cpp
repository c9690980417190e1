// The bounded formatter, counted strings and their conversions, and guarded copies.
#include <ndis.h>
#include <ntstrsafe.h>

#include "tests/platform/platform_fixture.h"

namespace qev::test {
namespace {

// The array is larger than any size a writing case passes (20 at most), so bytes past the stated
// size exist and can be checked for stray writes.
constexpr size_t kBuffer = 24;
constexpr ULONG kStringTag = Tag("Strg");  // the counted strings the conversions allocate
constexpr char kUntouched = '#';

struct FormatCase {
    const char* name;
    size_t size;
    bool destination;
    ULONG flags;
    const char* format;  // "%s"-style formats with one text argument, or NULL
    const char* argument;
    NTSTATUS status;
    const char* text;  // what the buffer holds up to its NUL; NULL: the buffer is untouched
    // Counts the NUL as still free, so "abcd" in 16 bytes leaves 16 - 4 = 12. It is compared only
    // in cases whose text is not NULL.
    size_t remaining;
};

class PlatformFormatTest : public PlatformTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(PlatformFormatTest, FormatsWithinTheBuffer) {
    const FormatCase& c = GetParam();
    char buffer[kBuffer];
    memset(buffer, kUntouched, sizeof buffer);
    char* end = nullptr;
    // No case expects 999, so a call that succeeds without storing the remaining size fails the
    // comparison below.
    size_t remaining = 999;
    NTSTATUS status = RtlStringCbPrintfExA(c.destination ? buffer : nullptr, c.size, &end,
                                           &remaining, c.flags, c.format, c.argument);
    EXPECT_EQ(status, c.status);
    // A case without text must leave all 24 bytes alone, not just the first. The early return also
    // means that `end` and `remaining` go unchecked for such cases.
    if (c.text == nullptr) {
        for (char byte : buffer) {
            ASSERT_EQ(byte, kUntouched);
        }
        return;
    }
    size_t length = strlen(c.text);
    EXPECT_EQ(std::string(buffer, length), c.text);
    EXPECT_EQ(buffer[length], '\0');
    EXPECT_EQ(end, buffer + length);
    EXPECT_EQ(remaining, c.remaining);
    // The bytes after the NUL change only when the fill flag is set and the whole text fitted. The
    // fill byte is the low byte of the flags: '*' for kStarFill, 0 for kDriverFlags. In all other
    // cases they must still hold '#'.
    const char behind = (c.flags & STRSAFE_FILL_BEHIND_NULL) && status == STATUS_SUCCESS
                            ? char(c.flags & 0xFF)
                            : kUntouched;
    // Covers the rest of the stated size. For FitsExactly, length + 1 is 5 and so is the size, so
    // the loop has nothing to check.
    for (size_t i = length + 1; i < c.size; ++i) {
        ASSERT_EQ(buffer[i], behind) << "byte " << i;
    }
    // Covers what the formatter was not told about: with a size of 16, bytes 16 to 23. Taking the
    // maximum keeps the start beyond the NUL whatever size a case gives.
    for (size_t i = std::max(c.size, length + 1); i < kBuffer; ++i) {
        ASSERT_EQ(buffer[i], kUntouched) << "byte " << i << " lies behind the buffer";
    }
}

// The low byte is zero, so the fill writes zeros; a character OR-ed into it, as in kStarFill,
// becomes the fill byte instead.
constexpr ULONG kDriverFlags = STRSAFE_IGNORE_NULLS | STRSAFE_FILL_BEHIND_NULL;
constexpr ULONG kStarFill = STRSAFE_FILL_BEHIND_NULL | '*';

// In Truncates, "abcdef" needs 7 bytes but has 4, so "abc" and a NUL remain, and the one byte left
// is the NUL itself. A size of zero is an overflow with a destination but an invalid parameter
// without one. A null format yields an empty string only under STRSAFE_IGNORE_NULLS.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformFormatTest,
    ::testing::Values(
        FormatCase{"Fits", 16, true, 0, "ab%s", "cd", STATUS_SUCCESS, "abcd", 12},
        FormatCase{"FitsExactly", 5, true, 0, "ab%s", "cd", STATUS_SUCCESS, "abcd", 1},
        FormatCase{"FillsBehindTheNul", 16, true, kStarFill, "x%s", "y", STATUS_SUCCESS, "xy", 14},
        FormatCase{"FillsWithZero", 20, true, kDriverFlags, "%s!", "abc", STATUS_SUCCESS, "abc!",
                   16},
        FormatCase{"Truncates", 4, true, kStarFill, "ab%s", "cdef", STATUS_BUFFER_OVERFLOW, "abc",
                   1},
        FormatCase{"OneByte", 1, true, 0, "%s", "a", STATUS_BUFFER_OVERFLOW, "", 1},
        FormatCase{"SizeZero", 0, true, kDriverFlags, "%s", "a", STATUS_BUFFER_OVERFLOW, nullptr,
                   0},
        FormatCase{"SizeZeroNoDestination", 0, false, kDriverFlags, "%s", "a",
                   STATUS_INVALID_PARAMETER, nullptr, 0},
        FormatCase{"NullArgument", 16, true, kDriverFlags, "[%s]", nullptr, STATUS_SUCCESS,
                   "[(null)]", 8},
        FormatCase{"NullFormatIgnored", 8, true, kDriverFlags, nullptr, nullptr, STATUS_SUCCESS, "",
                   8},
        FormatCase{"NullFormatRefused", 8, true, 0, nullptr, nullptr, STATUS_INVALID_PARAMETER,
                   nullptr, 0},
        FormatCase{"AboveMaximum", size_t(NTSTRSAFE_MAX_CCH) + 1, true, kDriverFlags, "%s", "a",
                   STATUS_INVALID_PARAMETER, nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

using PlatformStringsTest = PlatformTest;

TEST_F(PlatformStringsTest, FormatterFailsOnRequestWithoutWriting) {
    // The last argument picks which call fails: the first succeeds, the second gets the injected
    // status, and the third succeeds again because the fault is used up.
    machine().Faults().FailNext(Service::Format, STATUS_INVALID_PARAMETER, 2);
    char buffer[8];
    EXPECT_EQ(RtlStringCbPrintfExA(buffer, sizeof buffer, nullptr, nullptr, 0, "%s", "a"),
              STATUS_SUCCESS);
    // The first call wrote "a" here, so the pattern is laid down afresh to show that the failing
    // call writes nothing.
    memset(buffer, kUntouched, sizeof buffer);
    EXPECT_EQ(RtlStringCbPrintfExA(buffer, sizeof buffer, nullptr, nullptr, 0, "%s", "a"),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer[0], kUntouched);
    EXPECT_EQ(RtlStringCbPrintfExA(buffer, sizeof buffer, nullptr, nullptr, 0, "%s", "a"),
              STATUS_SUCCESS);
}

// A size_t and a ptrdiff_t are as wide as a pointer, 32 bits on x86, and an intmax_t is 64 bits on
// every machine: each argument is read at its own width, so that the next is read from its own.
TEST_F(PlatformStringsTest, FormatsPointerWidthAndIntmaxArgumentsAtTheirWidths) {
    char buffer[kBuffer];
    ASSERT_EQ(RtlStringCbPrintfExA(buffer, sizeof buffer, nullptr, nullptr, 0, "%zu %td %d %jd",
                                   size_t(7), ptrdiff_t(-8), 9, intmax_t(-10)),
              STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "7 -8 9 -10");
}

TEST_F(PlatformStringsTest, ConvertsAnsiToAllocatedUnicodeAndBack) {
    ANSI_STRING ansi;
    // The hex escape ends before 'z', which is no hex digit, so this is four bytes. The byte 0xE9
    // lies outside ASCII and is expected to come out as '?'.
    RtlInitAnsiString(&ansi, "Ab\xE9z");
    EXPECT_EQ(ansi.Length, 4);
    EXPECT_EQ(ansi.MaximumLength, 5);

    UNICODE_STRING wide{};
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_SUCCESS);
    // Lengths are in bytes: four characters of two bytes make 8, and the terminator brings the
    // maximum to 10.
    EXPECT_EQ(wide.Length, 8);
    EXPECT_EQ(wide.MaximumLength, 10);
    // Comparing five units, one more than Length covers, takes in the terminator as well.
    EXPECT_EQ(std::u16string(wide.Buffer, 5), std::u16string(u"Ab?z\0", 5));
    EXPECT_EQ(machine().PoolOf(kStringTag).live_bytes, 10);

    // The second conversion starts from the converted text, so '?' stays '?': the original byte is
    // lost on the way out and cannot come back.
    ANSI_STRING back{};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &wide, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(back.Length, 4);
    EXPECT_EQ(back.MaximumLength, 5);
    EXPECT_STREQ(back.Buffer, "Ab?z");

    RtlFreeUnicodeString(&wide);
    RtlFreeAnsiString(&back);
    EXPECT_EQ(wide.Buffer, nullptr);
    EXPECT_EQ(back.Buffer, nullptr);
    EXPECT_EQ(machine().PoolOf(kStringTag).live_blocks, 0);
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
}

TEST_F(PlatformStringsTest, ConversionFailuresAllocateNothing) {
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "abc");
    UNICODE_STRING wide{};
    machine().Faults().FailNext(Service::AnsiToUnicode, STATUS_NO_MEMORY);
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_NO_MEMORY);
    // Unlike the single failure above, this one stays in force for both conversions that follow,
    // until Clear.
    machine().Faults().FailAllocationsOfTag(kStringTag);
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_NO_MEMORY);
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, u"abc");
    ANSI_STRING narrow{};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&narrow, &source, TRUE), STATUS_NO_MEMORY);
    // With the pool still failing, the last conversion could not show that its status comes from
    // the service fault. The different status code tells the two apart.
    machine().Faults().Clear();
    machine().Faults().FailNext(Service::UnicodeToAnsi, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&narrow, &source, TRUE), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(wide.Buffer, nullptr);
    EXPECT_EQ(narrow.Buffer, nullptr);
    // The total is checked rather than the live count, so a block allocated and then freed on a
    // failing path would show up too.
    EXPECT_EQ(machine().PoolOf(kStringTag).total_allocations, 0u);
}

// Three wide characters give a Length of 6 and a maximum of 8. A null source gives a zero Length
// and a null Buffer, while an empty one still has a maximum of 1 for its terminator.
TEST_F(PlatformStringsTest, InitCountsTheTextAndItsTerminator) {
    UNICODE_STRING wide;
    RtlInitUnicodeString(&wide, u"MTU");
    EXPECT_EQ(wide.Length, 6);
    EXPECT_EQ(wide.MaximumLength, 8);
    RtlInitUnicodeString(&wide, nullptr);
    EXPECT_EQ(wide.Length, 0);
    EXPECT_EQ(wide.Buffer, nullptr);
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "");
    EXPECT_EQ(ansi.Length, 0);
    EXPECT_EQ(ansi.MaximumLength, 1);
}

}  // namespace
}  // namespace qev::test
