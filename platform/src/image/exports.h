// The emulation's exports, by module and name, as a loaded driver image imports them: the kernel's
// (ntoskrnl.exe), NDIS's (NDIS.SYS) and the HAL's (HAL.dll) services in the Windows calling
// convention, and the kernel's data exports bound to their variables.
//
// An x64 image has one convention. An x86 image has three, and a routine called in another than
// its own leaves the stack wrong; the import table names a routine without saying which (its
// names are undecorated), so each entry carries its convention and the bytes of its arguments,
// as the DDK declares the service, and with them the decorated name (`_Name@8` for stdcall,
// `@Name@8` for fastcall, `_name` for the C convention) that the image's objects link against.
#pragma once

#include <cstdint>
#include <string>

namespace qev {

enum class CallConvention : uint8_t {
    kWindowsX64,  // the only one on x64
    kStdcall,     // x86: arguments on the stack, popped by the routine
    kFastcall,    // x86: the first two of up to 32 bits in ecx and edx, the rest as stdcall's
    kCdecl,       // x86: arguments on the stack, popped by the caller
};

struct ImageExport {
    const char* module;  // as the import names it, e.g. "ntoskrnl.exe"
    const char* name;    // as the import names it: undecorated
    void* address;       // the routine, or for data the variable itself
    bool data;           // a variable, not a routine
    CallConvention convention;
    uint16_t argument_bytes;  // all of the arguments, 4-byte words each (x86)
    uint16_t stack_bytes;     // what of them is on the stack, not in ecx and edx (x86)
};

// The export `name` of `module` (the module's name compared without regard to case, as the
// loader compares file names), or NULL when the emulation has none.
const ImageExport* FindImageExport(const char* module, const char* name);

// The name an x86 object file links the routine or variable by: "_KeInitializeDpc@12",
// "@IofCompleteRequest@8", "_memcpy"; a variable's is "_SeExports". On x64, the name itself.
std::string DecoratedName(const ImageExport& entry);

// The bytes of a routine's arguments, a 4-byte word each (two for one of 64 bits), as an x86
// stdcall routine pops them.
template <class Argument>
constexpr uint16_t kWordBytes = uint16_t((sizeof(Argument) + 3) / 4 * 4);
template <class... Arguments>
constexpr uint16_t ArgumentBytes() {
    return uint16_t((0 + ... + kWordBytes<Arguments>));
}
template <class Result, class... Arguments>
constexpr uint16_t ArgumentBytesOf(Result (*)(Arguments...)) {
    return ArgumentBytes<Arguments...>();
}
#if defined(__i386__)
template <class Result, class... Arguments>
constexpr uint16_t ArgumentBytesOf(Result(__attribute__((stdcall)) *)(Arguments...)) {
    return ArgumentBytes<Arguments...>();
}
#elif defined(__x86_64__)
template <class Result, class... Arguments>
constexpr uint16_t ArgumentBytesOf(Result(__attribute__((ms_abi)) *)(Arguments...)) {
    return ArgumentBytes<Arguments...>();
}
#endif

// Every export, for checks of the whole table.
const ImageExport* ImageExportsBegin();
const ImageExport* ImageExportsEnd();

}  // namespace qev

using qev::CallConvention;
using qev::FindImageExport;
using qev::ImageExport;
