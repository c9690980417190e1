// What the image runtime's parts share: the records that the assembly reads and writes at fixed
// offsets, each thread's image stack and calls, the facts of a fault, and the dispatcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/src/image/image_call.h"
#include "platform/src/image/image_fault.h"
#include "platform/src/image/image_signals.h"
#include "platform/src/image/unwind.h"
#include "platform/src/image/x64_context.h"

#define QEV_IMAGE_TLS __attribute__((tls_model("initial-exec")))

namespace qev::image {

// ----- calls into the image and out of it

// One call into the image from C++ (CallImage), in its caller's frame. The first three fields
// are written by qev_image_enter.
struct EntryRecord {
    uint64_t resume_rsp = 0;  // where an abandoned call resumes: the entry's saved registers
    uint64_t resume_rip = 0;
    // The stack pointer at the call: the routine's frame, unwound, ends here.
    uint64_t call_rsp = 0;
    EntryRecord* previous = nullptr;
    struct ImportFrame* import_frame = nullptr;  // the thread's innermost call out, at entry
    bool abandoned = false;
    // Written whole where a call is abandoned and read only then: a call leaves its few hundred
    // bytes unset.
    union {
        FaultFacts facts;
    };
    EntryRecord() {}
};
static_assert(offsetof(EntryRecord, call_rsp) == 16);

// A routine the image calls, as its boundary stub names it.
struct ServiceSlot {
    void* routine;
    const char* module;
    const char* name;
};

// The image's state at a call into the emulation, as the boundary saved it on the stack: the
// arguments, the nonvolatile registers and where the call returns.
struct ImportFrame {
    uint64_t arguments[4];  // rcx, rdx, r8, r9
    uint64_t rbx, rbp, rsi, rdi, r12, r13, r14, r15;
    uint64_t rip;  // the return address in the image
    uint64_t rsp;  // the image's stack pointer once the call has returned
    const uint64_t* stack_arguments;
    const ServiceSlot* slot;
    ImportFrame* previous;
    uint64_t unused;
    M128 xmm_arguments[4];  // xmm0..xmm3
    M128 xmm_saved[10];     // xmm6..xmm15
};
static_assert(offsetof(ImportFrame, rbx) == 0x20);
static_assert(offsetof(ImportFrame, rip) == 0x60);
static_assert(offsetof(ImportFrame, stack_arguments) == 0x70);
static_assert(offsetof(ImportFrame, slot) == 0x78);
static_assert(offsetof(ImportFrame, xmm_arguments) == 0x90);
static_assert(offsetof(ImportFrame, xmm_saved) == 0xD0);
static_assert(sizeof(ImportFrame) == 0x170);

// The image's registers at the call that `frame` saved, as an exception at the call would find
// them.
X64Context ContextAtCall(const ImportFrame& frame);

// Each thread's image stack and calls, read by the trap handler (plain, constant-initialised,
// static TLS: no first-use hook runs in a handler).
struct ThreadImageState {
    uint64_t guard_low;  // [guard_low, stack_low) is the guard
    uint64_t stack_low;
    uint64_t stack_high;
    uint64_t thread_low;  // the thread's own stack, once known
    uint64_t thread_high;
    EntryRecord* entry;         // the innermost call into the image
    ImportFrame* import_frame;  // the innermost call out of it
};
extern thread_local constinit ThreadImageState t_image QEV_IMAGE_TLS;

// The stack that holds `rsp`: the image stack, the thread's own, or empty bounds.
StackBounds BoundsFor(const ThreadImageState& state, uint64_t rsp);
// The same, after learning the thread's own stack if it is not known yet (not in a handler).
StackBounds BoundsForCurrentThread(uint64_t rsp);

// Records the image frames from `context` into the facts, and says whether they end at the
// innermost call into the image (so that abandoning that call leaves nothing else behind).
bool WalkForReport(const X64Context& context, const StackBounds& bounds, const EntryRecord* entry,
                   FaultFacts* facts);

// Dispatches an exception in the image's frames, from `context`; never returns.
[[noreturn]] void DispatchException(X64ExceptionRecord* record, X64Context* context,
                                    FaultFacts* origin);
// Makes `context` the thread's state, forgetting the calls that lie below its stack pointer.
[[noreturn]] void ResumeContext(const X64Context& context);
// What the real system would stop for: abandons the innermost call into the image (or, when
// the frames do not lead back to one, stops the process), with the facts reported.
[[noreturn]] void Bugcheck(FaultFacts* facts, const X64Context& context);

// The privileged instructions of x64 code that a Linux process meets as a general protection
// fault: the CR8 moves the emulation serves, and the others it refuses.
enum class PrivilegedKind { kNone, kCr8Read, kCr8Write, kOther };
struct PrivilegedInstruction {
    PrivilegedKind kind = PrivilegedKind::kNone;
    unsigned reg = 0;  // the general register of a CR8 move, in x86 encoding order
    unsigned length = 0;
};
PrivilegedInstruction DecodePrivileged(const uint8_t* code, size_t available);

void InstallTraps();
// Where the image last wrote CR8 on this thread.
uint64_t Cr8WriteAddress();

}  // namespace qev::image

// The assembly's entry points (image_call.cpp).
extern "C" {
uint64_t qev_image_enter(qev::image::EntryRecord* entry, const void* routine,
                         const uint64_t* arguments, uint64_t count, void* stack_top);
void qev_image_enter_returned();  // a label: where image routines return to
[[noreturn]] void qev_image_resume(uint64_t rsp, uint64_t rip);
[[noreturn]] void qev_image_restore_context(const qev::image::X64Context* context);
void qev_image_import_boundary();
uint64_t qev_image_call_service(const qev::image::ServiceSlot* slot,
                                qev::image::ImportFrame* frame);
void qev_image_trap_dispatch();
void qev_image_trap_call();
}
