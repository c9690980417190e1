// Running a loaded image's code: calls into it on a small stack of its own, the boundary between
// the image and the emulation's services, the traps of what the image does that a Linux process
// may not (CR8, faults), and structured exception dispatch into the image's own handlers.
//
// - CallImage runs an image routine with the Windows convention (x64's; on x86, stdcall, each
//   argument one 32-bit word) on the calling thread's image stack: 24 KiB, as a Windows x64
//   kernel stack (x86's are 12 KiB, but its frames are smaller too), with a guard beneath it. A
//   call made from inside the image (a service calling back) stays on the stack it is on.
// - Every routine the image imports is reached through a boundary stub: a platform fault that
//   a service raises does not cross the image's frames as a C++ exception but is dispatched, as
//   an access violation at the call, to the image's own __except blocks.
// - An access violation (or an illegal instruction, a division by zero) in the image is
//   dispatched the same way. On x64, `mov r64, cr8` and `mov cr8, r64` are served from the
//   emulated processor's IRQL; on x86 the image reaches the IRQL through the HAL's routines.
// - On x86, exceptions are frame-based: each thread that enters the image has %fs over a thread
//   information block whose first word heads the image's chain of registration records, and
//   the emulation provides _except_handler3, the handler those records name.
// - What the real system would stop for (an exception that no handler of the image takes, the
//   stack's guard hit, a privileged instruction the emulation does not serve) is reported, and
//   the call into the image that it happened under is abandoned: CallImage returns with
//   `completed` false and the report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/src/image/exports.h"
#if defined(__x86_64__)
#include "platform/src/image/x64_context.h"
#elif defined(__i386__)
#include "platform/src/image/x86_context.h"
#endif

namespace qev::image {

// The convention of the routines an image is called at and calls out to, unless told otherwise.
constexpr CallConvention kImageConvention =
    sizeof(void*) == 8 ? CallConvention::kWindowsX64 : CallConvention::kStdcall;

struct ImageCallResult {
    uint64_t value = 0;      // rax; on x86, edx:eax
    bool completed = false;  // false: the call was abandoned, and `report` says why
    std::string report;
};

// At most this many arguments reach an image routine or a service through a boundary.
constexpr size_t kMaxCallArguments = 16;

ImageCallResult CallImage(const void* routine, const uint64_t* arguments, size_t count);
inline ImageCallResult CallImage(const void* routine, std::initializer_list<uint64_t> arguments) {
    return CallImage(routine, arguments.begin(), arguments.size());
}
// Arguments of any integer or pointer type.
template <class... Args>
ImageCallResult CallImageRoutine(const void* routine, Args... args) {
    static_assert(sizeof...(Args) <= kMaxCallArguments);
    auto word = [](auto value) -> uint64_t {
        if constexpr (std::is_pointer_v<decltype(value)>) {
            return reinterpret_cast<uint64_t>(value);
        } else {
            return static_cast<uint64_t>(value);
        }
    };
    (void)word;  // unused for a call without arguments
    const uint64_t words[sizeof...(Args) + 1] = {word(args)..., 0};
    return CallImage(routine, words, sizeof...(Args));
}

// Where reports go: by default the booted machine's verifier (as a violation), or stderr when
// no machine is booted.
using ImageReportSink = void (*)(const std::string& report);
void SetImageReportSink(ImageReportSink sink);

// The size of the image stacks made from now on (threads that have one keep it); 24 KiB by
// default.
void SetImageStackSize(size_t bytes);
size_t ImageStackSize();

// Boundary stubs: what the image calls instead of an emulation routine (an import, or a handler
// that the emulation puts where the image calls it through a pointer, such as the miniport
// block's indication handlers). A stub is made once per routine and lives as long as the process.
// On x86 a stub returns to the image as the routine's convention does: popping `stack_bytes` of
// arguments for stdcall and fastcall, none for the C convention.
struct BoundaryRequest {
    void* routine;
    std::string module;
    std::string name;
    CallConvention convention = kImageConvention;
    uint16_t stack_bytes = 0;
};
std::vector<void*> BoundaryStubs(const std::vector<BoundaryRequest>& requests);
void* BoundaryStub(void* routine, const std::string& module, const std::string& name,
                   CallConvention convention = kImageConvention, uint16_t stack_bytes = 0);

// The return address in the image of the innermost call it made into the emulation on this
// thread, or 0: who, in the image, called the service that is running.
uintptr_t ImageCaller();
// The return addresses of the image's frames at that call, innermost first (up to `max`); 0
// when no call out of the image is in progress.
int ImageCallerFrames(uintptr_t* frames, int max);

#if defined(__x86_64__)
// The language handler of C/C++ structured exceptions, which the image imports from
// ntoskrnl.exe: runs the image's filters, unwinds to the __except block that takes the
// exception, and runs __finally blocks on the way.
extern "C" QEV_MS_ABI ExceptionDisposition qev_C_specific_handler(X64ExceptionRecord* record,
                                                                  uint64_t establisher_frame,
                                                                  X64Context* context,
                                                                  X64DispatcherContext* dispatcher);
#elif defined(__i386__)
// The x86 handler of the same, which the image imports from ntoskrnl.exe as _except_handler3 and
// names in its registration records: runs the filters of the frame's scopes, unwinds the chain
// and the frame's own scopes (their __finally blocks) to the __except block that takes the
// exception.
extern "C" ExceptionDisposition qev_except_handler3(X86ExceptionRecord* record,
                                                    X86Registration* registration,
                                                    X86Context* context, void* dispatcher);
#endif

// Whether the image can be run in this build: not under AddressSanitizer or ThreadSanitizer,
// whose bookkeeping of stacks and frames cannot follow a call on a stack of the image's own nor
// frames left by the image's unwinder. Loading and inspecting an image works in every build.
constexpr bool kImageRunsInThisBuild =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    false;
#else
    true;
#endif
#else
    true;
#endif

}  // namespace qev::image
