// Guarded copies, counted strings and their conversions, and the bounded formatter.
#include <ntstrsafe.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/src/machine_impl.h"

namespace qev {

namespace {

// Copies memory, converts between counted ANSI and wide strings, and formats text from Windows
// argument lists, so that kernel-style calls run on the host. The list of faulting ranges and its
// atomic count are shared state: a copy tests the count first and takes the mutex only when it is
// not zero. Both printf entry points go through FormatWindows, which builds the whole text in a
// std::string before anything reaches the caller's buffer. The conversions and formatters ask the
// machine's faults first, so an injected failure leaves their outputs untouched. Buffers that the
// conversions allocate go back through the matching free routine.
struct FaultingRange {
    uintptr_t start;
    size_t length;
};

// Kept apart from any machine: copies are the hot path, and with no faulting buffer registered
// a copy costs one relaxed load more than memcpy.
std::atomic<int> g_faulting_count{0};
// Guards the list, and the count changes only while it is held. The count is also read without it,
// as a hint that lets a copy skip the lock.
std::mutex g_faulting_mu;
std::vector<FaultingRange> g_faulting;

// Only ASCII survives. The cast to UCHAR comes before the comparison because CHAR may be signed:
// 0xE9 would then compare as -23, pass as ASCII and widen to 0xFFE9.
WCHAR WideOf(CHAR c) {
    return (UCHAR(c) < 0x80) ? WCHAR(UCHAR(c)) : WCHAR(u'?');
}
// Each 16-bit unit is converted alone, so a surrogate pair becomes two question marks and the
// character count stays equal to the unit count.
CHAR NarrowOf(WCHAR c) {
    return c < 0x80 ? CHAR(c) : '?';
}

}  // namespace

// Length counts bytes, not characters, and need not be followed by a NUL, so the loop is bound by
// Length / 2; an odd last byte is dropped. A null string or buffer gives an empty result.
std::string Narrow(PCUNICODE_STRING text) {
    std::string result;
    if (text == nullptr || text->Buffer == nullptr) {
        return result;
    }
    for (USHORT i = 0; i < text->Length / sizeof(WCHAR); ++i) {
        result += NarrowOf(text->Buffer[i]);
    }
    return result;
}

// Registering the same start twice makes two entries, each of which needs its own
// UnregisterFaultingRange.
void RegisterFaultingRange(const void* start, size_t length) {
    std::lock_guard<std::mutex> lock(g_faulting_mu);
    g_faulting.push_back(FaultingRange{reinterpret_cast<uintptr_t>(start), length});
    g_faulting_count.fetch_add(1, std::memory_order_relaxed);
}

// Removes the first entry with this start, whatever its length. An unknown start changes nothing,
// so the count stays equal to the list's size.
void UnregisterFaultingRange(const void* start) {
    std::lock_guard<std::mutex> lock(g_faulting_mu);
    for (auto it = g_faulting.begin(); it != g_faulting.end(); ++it) {
        if (it->start == reinterpret_cast<uintptr_t>(start)) {
            g_faulting.erase(it);
            g_faulting_count.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
    }
}

bool TouchesFaultingRange(const void* start, size_t length) {
    // The unlocked load orders nothing: a thread sees a new range for certain only if it is
    // synchronized with the registration by other means. An empty access touches nothing, even
    // inside a range.
    if (g_faulting_count.load(std::memory_order_relaxed) == 0 || length == 0) {
        return false;
    }
    auto begin = reinterpret_cast<uintptr_t>(start);
    std::lock_guard<std::mutex> lock(g_faulting_mu);
    for (const FaultingRange& range : g_faulting) {
        // Both ranges are half-open, so neighbours do not overlap. With a range at 0x1000 of
        // length 0x100, 16 bytes at 0xFF0 end just before it and pass, 17 bytes touch it, and an
        // access at 0x1100 passes.
        if (begin < range.start + range.length && range.start < begin + length) {
            return true;
        }
    }
    return false;
}

// Compares addresses only and reads no memory, so it has to run before the access it guards. The
// exception carries the caller's text in `what`.
void CheckReadable(const void* start, size_t length, const char* what) {
    if (TouchesFaultingRange(start, length)) {
        throw PlatformFault{what};
    }
}

// ---------------------------------------------------------------------------------------------
// The Windows C library's formatting

namespace {

// How wide the integer argument is on Windows, not on the host. Int also serves the `l` and `I32`
// prefixes; Pointer serves `I`, `z` and `t`.
enum class Width { Char, Short, Int, Long64, Pointer };

// One conversion of the host's snprintf, given the argument already read.
template <class T>
void AppendConversion(std::string* out, const std::string& spec, T value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The first pass only measures. An error or an empty conversion, such as an empty string,
    // gives no positive length and appends nothing.
    int length = snprintf(nullptr, 0, spec.c_str(), value);
    if (length > 0) {
        size_t at = out->size();
        // One byte more than the text, because snprintf also writes a NUL; the last resize cuts it
        // off again. Working by length keeps a NUL that `%c` itself produced.
        out->resize(at + size_t(length) + 1);
        snprintf(out->data() + at, size_t(length) + 1, spec.c_str(), value);
        out->resize(at + size_t(length));
    }
#pragma GCC diagnostic pop
}

}  // namespace

// Each conversion consumes its arguments from *args in order, `*` width and precision before the
// value, so a wrong width would shift all later arguments. On FALSE, out keeps the text made so
// far and the callers discard it.
bool FormatWindows(std::string* out, const char* format, WindowsVaList* args) {
    for (const char* p = format; *p != '\0';) {
        if (*p != '%') {
            out->push_back(*p++);
            continue;
        }
        ++p;
        if (*p == '%') {
            out->push_back(*p++);
            continue;
        }
        // The host's snprintf does each conversion, with the flags, width and precision as
        // given and the argument read as Windows passes it.
        std::string spec = "%";
        // The test for the end is needed because strchr also finds the terminating NUL of its set,
        // which would carry p past the format.
        while (*p != '\0' && strchr("-+ #0", *p) != nullptr) {
            spec.push_back(*p++);
        }
        if (*p == '*') {
            // A negative width needs no case of its own: -8 yields "%-8", which snprintf reads as
            // the left-justify flag and width 8.
            spec += std::to_string(__builtin_va_arg(*args, int));
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') {
                spec.push_back(*p++);
            }
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                // A negative precision counts as none.
                const int precision = __builtin_va_arg(*args, int);
                if (precision >= 0) {
                    // Two appends: GCC's -O3 warns of a false overlap in "." + string.
                    spec.push_back('.');
                    spec += std::to_string(precision);
                }
                ++p;
            } else {
                // A "." without digits stays in the spec, where it means precision 0.
                spec.push_back('.');
                while (*p >= '0' && *p <= '9') {
                    spec.push_back(*p++);
                }
            }
        }
        Width width = Width::Int;
        if (p[0] == 'h' && p[1] == 'h') {
            width = Width::Char;
            p += 2;
        } else if (p[0] == 'h') {
            width = Width::Short;
            ++p;
        } else if (p[0] == 'l' && p[1] == 'l') {
            width = Width::Long64;
            p += 2;
        } else if (p[0] == 'l' || p[0] == 'w') {
            // A LONG is 32 bits on Windows; `l` and `w` also mark wide characters and strings,
            // which this formatter refuses below.
            ++p;
            if (*p == 'c' || *p == 's') {
                return false;
            }
        } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            width = Width::Long64;
            p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            // Width stays Int, since the prefix names a 32-bit argument.
            p += 3;
        } else if (p[0] == 'I' || p[0] == 'z' || p[0] == 't') {
            width = Width::Pointer;
            ++p;
        } else if (p[0] == 'j') {
            width = Width::Long64;
            ++p;
        } else if (p[0] == 'L') {
            // On Windows a long double has the format of a double, so the prefix is dropped and
            // the argument is read as a double below.
            ++p;
        }
        // If the format ends inside a conversion, this takes the NUL and p stands past the end;
        // the default case then returns at once, so the loop never reads there.
        const char conversion = *p++;
        switch (conversion) {
            case 'd':
            case 'i': {
                long long value;
                switch (width) {
                    case Width::Char:
                        // Variadic arguments narrower than int arrive promoted, so they are read
                        // as int and cut down here: `%hhd` of 0x1FF keeps 0xFF and prints -1.
                        value = static_cast<signed char>(__builtin_va_arg(*args, int));
                        break;
                    case Width::Short:
                        value = static_cast<short>(__builtin_va_arg(*args, int));
                        break;
                    case Width::Int:
                        value = __builtin_va_arg(*args, int);
                        break;
                    case Width::Pointer:
                        value = __builtin_va_arg(*args, intptr_t);
                        break;
                    default:
                        value = __builtin_va_arg(*args, long long);
                        break;
                }
                // The value is already widened to long long, so the host's prefix is `ll` whatever
                // the format said. A Windows `%ld` thus reads 32 bits, though the host's long may
                // have 64.
                AppendConversion(out, spec + "ll" + conversion, value);
                break;
            }
            case 'u':
            case 'o':
            case 'x':
            case 'X': {
                unsigned long long value;
                switch (width) {
                    case Width::Char:
                        value = static_cast<unsigned char>(__builtin_va_arg(*args, unsigned));
                        break;
                    case Width::Short:
                        // Cut before widening, so that `%hx` of -1 prints ffff and not ffffffff.
                        value = static_cast<unsigned short>(__builtin_va_arg(*args, unsigned));
                        break;
                    case Width::Int:
                        value = __builtin_va_arg(*args, unsigned);
                        break;
                    case Width::Pointer:
                        value = __builtin_va_arg(*args, uintptr_t);
                        break;
                    default:
                        value = __builtin_va_arg(*args, unsigned long long);
                        break;
                }
                AppendConversion(out, spec + "ll" + conversion, value);
                break;
            }
            case 'c':
                AppendConversion(out, spec + 'c', __builtin_va_arg(*args, int));
                break;
            case 's': {
                const char* text = __builtin_va_arg(*args, const char*);
                AppendConversion(out, spec + 's', text != nullptr ? text : "(null)");
                break;
            }
            case 'p': {
                // Windows prints a pointer as the hexadecimal digits of its full width.
                const auto value = static_cast<unsigned long long>(
                    reinterpret_cast<uintptr_t>(__builtin_va_arg(*args, void*)));
                // The spec gathered so far is not used, so flags, width and precision have no
                // effect on a pointer. With 8-byte pointers 0x1234 prints as 0000000000001234.
                AppendConversion(out, "%0" + std::to_string(2 * sizeof(void*)) + "llX", value);
                break;
            }
            case 'e':
            case 'E':
            case 'f':
            case 'g':
            case 'G':
                AppendConversion(out, spec + conversion, __builtin_va_arg(*args, double));
                break;
            default:
                // %n, wide characters and strings, counted strings, or no conversion at all.
                return false;
        }
    }
    return true;
}

// Returns the length without the NUL, or -1 when the text does not fit, the format is refused or a
// failure is injected. Unlike RtlStringCbPrintfExA it also works when no machine exists.
int QEV_WINDOWS_C WindowsVsnprintf(char* buffer, size_t count, const char* format,
                                   WindowsVaList args) {
    // An image formats with the kernel headers' inline RtlStringCbPrintfExA, over this: a
    // formatter failure made to happen is made here for it.
    if (Machine* machine = g_machine.load(std::memory_order_acquire); machine != nullptr) {
        Machine::Impl& m = machine->impl();
        if (m.ServiceMayFail(Service::Format) && m.faults.ShouldFail(Service::Format)) {
            return -1;
        }
    }
    std::string text;
    if (format == nullptr || !FormatWindows(&text, format, &args)) {
        return -1;
    }
    // Copies what fits, even when the result will be -1. With count 4, "abc" gets its NUL and
    // returns 3, "abcd" fills the buffer without a NUL and returns 4, and "abcde" leaves "abcd"
    // and returns -1.
    memcpy(buffer, text.data(), std::min(text.size(), count));
    if (text.size() < count) {
        buffer[text.size()] = '\0';
    }
    return text.size() <= count && text.size() <= size_t(INT32_MAX) ? int(text.size()) : -1;
}

}  // namespace qev

VOID NTAPI RtlCopyMemory(VOID* Destination, const VOID* Source, SIZE_T Length) {
    // Repeats the count test of TouchesFaultingRange to spare the usual copy both calls. The check
    // covers both whole buffers before the first byte moves, so a throw leaves the destination as
    // it was.
    if (qev::g_faulting_count.load(std::memory_order_relaxed) != 0 &&
        (qev::TouchesFaultingRange(Source, Length) ||
         qev::TouchesFaultingRange(Destination, Length))) {
        throw qev::PlatformFault{"RtlCopyMemory: the copy touches a buffer that faults"};
    }
    memcpy(Destination, Source, Length);
}

// The result borrows SourceString, which must outlive it; nothing is allocated, so it must not be
// passed to RtlFreeAnsiString.
VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
    if (SourceString == nullptr) {
        *DestinationString = ANSI_STRING{0, 0, nullptr};
        return;
    }
    size_t length = strlen(SourceString);
    // Keeps length + 1 within a USHORT: 0xFFFE gives MaximumLength 0xFFFF, while one more would
    // wrap it to 0. A longer source is cut without an error.
    if (length > 0xFFFE) {
        length = 0xFFFE;
    }
    DestinationString->Length = USHORT(length);
    DestinationString->MaximumLength = USHORT(length + 1);
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (SourceString == nullptr) {
        *DestinationString = UNICODE_STRING{0, 0, nullptr};
        return;
    }
    size_t chars = 0;
    while (SourceString[chars] != 0) {
        ++chars;
    }
    // The limit is in characters: 0x7FFE gives Length 0xFFFC and MaximumLength 0xFFFE, while
    // 0x7FFF would make MaximumLength 0x10000, which wraps to 0.
    if (chars > 0x7FFE) {
        chars = 0x7FFE;
    }
    DestinationString->Length = USHORT(chars * sizeof(WCHAR));
    DestinationString->MaximumLength = USHORT((chars + 1) * sizeof(WCHAR));
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString,
                                            PCANSI_STRING SourceString,
                                            BOOLEAN AllocateDestinationString) {
    qev::Machine::Impl& machine = qev::CurrentImpl("RtlAnsiStringToUnicodeString");
    if (auto status = machine.faults.ShouldFail(qev::Service::AnsiToUnicode)) {
        return *status;
    }
    size_t chars = SourceString->Length;
    size_t bytes = chars * sizeof(WCHAR);
    // Room for the terminator is demanded even of a caller's own buffer. 32766 characters need
    // 65534 bytes and pass; 32767 need 65536, which no USHORT can hold.
    if (bytes + sizeof(WCHAR) > 0xFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    if (AllocateDestinationString) {
        USHORT maximum = USHORT(bytes + sizeof(WCHAR));
        void* buffer = qev::PlatformAllocate(maximum, qev::kStringTag, __builtin_return_address(0));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = static_cast<PWSTR>(buffer);
        // RtlFreeUnicodeString hands MaximumLength back as the size of the allocation, so it must
        // stay unchanged until then.
        DestinationString->MaximumLength = maximum;
    } else if (DestinationString->MaximumLength < bytes) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < chars; ++i) {
        DestinationString->Buffer[i] = qev::WideOf(SourceString->Buffer[i]);
    }
    DestinationString->Length = USHORT(bytes);
    // The terminator is optional: a buffer that the characters fill exactly goes without one, and
    // Length alone marks the end.
    if (DestinationString->MaximumLength >= bytes + sizeof(WCHAR)) {
        DestinationString->Buffer[chars] = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString,
                                            PCUNICODE_STRING SourceString,
                                            BOOLEAN AllocateDestinationString) {
    qev::Machine::Impl& machine = qev::CurrentImpl("RtlUnicodeStringToAnsiString");
    if (auto status = machine.faults.ShouldFail(qev::Service::UnicodeToAnsi)) {
        return *status;
    }
    size_t chars = SourceString->Length / sizeof(WCHAR);
    if (AllocateDestinationString) {
        // Cannot wrap, since a USHORT byte length holds at most 32767 characters, which makes
        // 32768 here.
        USHORT maximum = USHORT(chars + 1);
        void* buffer = qev::PlatformAllocate(maximum, qev::kStringTag, __builtin_return_address(0));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = static_cast<PCHAR>(buffer);
        DestinationString->MaximumLength = maximum;
    } else if (DestinationString->MaximumLength < chars) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < chars; ++i) {
        DestinationString->Buffer[i] = qev::NarrowOf(SourceString->Buffer[i]);
    }
    DestinationString->Length = USHORT(chars);
    if (DestinationString->MaximumLength > chars) {
        DestinationString->Buffer[chars] = 0;
    }
    return STATUS_SUCCESS;
}

// Only for buffers that RtlUnicodeStringToAnsiString allocated. The string is emptied afterwards,
// so freeing it a second time does nothing.
VOID NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString) {
    if (AnsiString->Buffer != nullptr) {
        qev::PlatformFree(AnsiString->Buffer, AnsiString->MaximumLength);
    }
    *AnsiString = ANSI_STRING{0, 0, nullptr};
}

VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString->Buffer != nullptr) {
        qev::PlatformFree(UnicodeString->Buffer, UnicodeString->MaximumLength);
    }
    *UnicodeString = UNICODE_STRING{0, 0, nullptr};
}

NTSTRSAFEDDIV RtlStringCbPrintfExA(NTSTRSAFE_PSTR pszDest, size_t cbDest,
                                   NTSTRSAFE_PSTR* ppszDestEnd, size_t* pcbRemaining, ULONG dwFlags,
                                   NTSTRSAFE_PCSTR pszFormat, ...) {
    qev::Machine::Impl& machine = qev::CurrentImpl("RtlStringCbPrintfExA");
    if (auto status = machine.faults.ShouldFail(qev::Service::Format)) {
        return *status;
    }
    // The returns from here to the zero-size test leave the destination, *ppszDestEnd and
    // *pcbRemaining unwritten.
    if (cbDest > NTSTRSAFE_MAX_CCH || (pszDest == nullptr && cbDest != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (pszFormat == nullptr) {
        if (!(dwFlags & STRSAFE_IGNORE_NULLS)) {
            return STATUS_INVALID_PARAMETER;
        }
        pszFormat = "";
    }
    if (cbDest == 0) {
        return pszDest == nullptr ? STATUS_INVALID_PARAMETER : STATUS_BUFFER_OVERFLOW;
    }
    // The low byte of the flags is the fill character that the two fill flags below use.
    const char fill = char(dwFlags & 0xFF);

    // The arguments come as a driver built for Windows passes them, and are formatted as
    // Windows formats them.
    std::string text;
    qev::WindowsVaList args;
    QEV_WINDOWS_VA_START(args, pszFormat);
    const bool formatted = qev::FormatWindows(&text, pszFormat, &args);
    QEV_WINDOWS_VA_END(args);

    NTSTATUS status = STATUS_SUCCESS;
    size_t written = 0;  // characters before the NUL
    if (!formatted) {
        pszDest[0] = '\0';
        status = STATUS_INVALID_PARAMETER;
    } else if (text.size() >= cbDest) {
        written = cbDest - 1;
        memcpy(pszDest, text.data(), written);
        pszDest[written] = '\0';
        status = STATUS_BUFFER_OVERFLOW;
    } else {
        written = text.size();
        // Takes the NUL along from the std::string, whose data() is terminated.
        memcpy(pszDest, text.data(), written + 1);
    }

    // The order matters when flags are combined: the fill comes first, then the empty string is
    // laid over its first byte, leaving the fill behind it and written at 0.
    if (status != STATUS_SUCCESS) {
        if (dwFlags & STRSAFE_FILL_ON_FAILURE) {
            memset(pszDest, fill, cbDest);
            pszDest[cbDest - 1] = '\0';
            written = cbDest - 1;
        }
        if (dwFlags & (STRSAFE_NULL_ON_FAILURE | STRSAFE_NO_TRUNCATION)) {
            pszDest[0] = '\0';
            written = 0;
        }
    } else if (dwFlags & STRSAFE_FILL_BEHIND_NULL) {
        // Starts after the NUL. When the text fills the buffer the count is 0 and nothing is
        // written.
        memset(pszDest + written + 1, fill, cbDest - written - 1);
    }
    if (ppszDestEnd != nullptr) {
        *ppszDestEnd = pszDest + written;
    }
    // The remainder includes the NUL's byte: "hello" in 8 bytes leaves 3.
    if (pcbRemaining != nullptr) {
        *pcbRemaining = cbDest - written;
    }
    return status;
}
