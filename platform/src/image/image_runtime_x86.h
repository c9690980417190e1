// What the x86 image runtime's parts share: the records its assembly reads and writes at fixed
// offsets, each thread's image stack, thread information block and calls, the facts of a fault,
// and the dispatcher over the chain of registration records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/src/image/image_call.h"
#include "platform/src/image/image_fault.h"
#include "platform/src/image/image_signals.h"
#include "platform/src/image/image_thread.h"
#include "platform/src/image/x86_context.h"

#define QEV_IMAGE_TLS __attribute__((tls_model("initial-exec")))

namespace qev::image {

// ----- calls into the image and out of it

// One call into the image from C++ (CallImage), in its caller's frame. The first three fields
// are written by qev_image_enter.
struct EntryRecord {
    uint32_t resume_esp = 0;  // where an abandoned call resumes: the entry's saved registers
    uint32_t resume_eip = 0;
    uint32_t call_esp = 0;  // the stack pointer at the call: the routine's frames lie below it
    EntryRecord* previous = nullptr;
    struct ImportFrame* import_frame = nullptr;  // the thread's innermost call out, at entry
    uint32_t exception_list = 0;                 // the head of the registration chain, at entry
    bool abandoned = false;
    // Written whole where a call is abandoned and read only then: a call leaves its few hundred
    // bytes unset.
    union {
        FaultFacts facts;
    };
    EntryRecord() {}
};
static_assert(offsetof(EntryRecord, call_esp) == 8);

// A routine the image calls, as its boundary stub names it.
struct ServiceSlot {
    void* routine;
    const char* module;
    const char* name;
    uint32_t copy_bytes;  // the arguments on the stack, copied for the routine
    uint32_t pop_bytes;   // what of them the return to the image pops (none for the C convention)
};
static_assert(offsetof(ServiceSlot, copy_bytes) == 12);
static_assert(offsetof(ServiceSlot, pop_bytes) == 16);

// The image's state at a call into the emulation, as the boundary saved it on the stack.
struct ImportFrame {
    uint32_t ecx, edx;  // fastcall's register arguments
    uint32_t ebx, ebp, esi, edi;
    uint32_t eip;  // the return address in the image
    uint32_t esp;  // the image's stack pointer once the call has returned (before any pop)
    const ServiceSlot* slot;
    ImportFrame* previous;
    uint32_t value;  // the routine's eax, kept while the return is made
    uint32_t unused;
};
static_assert(offsetof(ImportFrame, ebx) == 8);
static_assert(offsetof(ImportFrame, eip) == 24);
static_assert(offsetof(ImportFrame, esp) == 28);
static_assert(offsetof(ImportFrame, slot) == 32);
static_assert(offsetof(ImportFrame, value) == 40);
static_assert(sizeof(ImportFrame) == 48);

// Each thread's image stack, thread information block and calls, read by the trap handler
// (plain, constant-initialised, static TLS: no first-use hook runs in a handler).
struct ThreadImageState {
    uint32_t guard_low;  // [guard_low, stack_low) is the guard
    uint32_t stack_low;
    uint32_t stack_high;
    uint32_t thread_low;  // the thread's own stack, once known
    uint32_t thread_high;
    X86ThreadInformationBlock* tib;  // what %fs addresses
    EntryRecord* entry;              // the innermost call into the image
    ImportFrame* import_frame;       // the innermost call out of it
};
extern thread_local constinit ThreadImageState t_image QEV_IMAGE_TLS;

// The stack that holds `esp`: the image stack (its guard too), the thread's own, or empty
// bounds.
StackBounds BoundsFor(const ThreadImageState& state, uint32_t esp);
// The same, after learning the thread's own stack if it is not known yet (not in a handler).
StackBounds BoundsForCurrentThread(uint32_t esp);

// Records the image's frames from `context` (by its frame pointers) into the facts, and says
// whether the context lies inside the innermost call into the image, which can be abandoned.
bool WalkForReport(const X86Context& context, const EntryRecord* entry, FaultFacts* facts);

// Dispatches an exception to the image's chain of registration records; never returns.
[[noreturn]] void DispatchException(X86ExceptionRecord* record, X86Context* context,
                                    FaultFacts* origin);
// Makes `context` the thread's state, forgetting the calls that lie below its stack pointer.
[[noreturn]] void ResumeContext(const X86Context& context);
// What the real system would stop for: abandons the innermost call into the image (or, when the
// fault is not inside one, stops the process), with the facts reported.
[[noreturn]] void Bugcheck(FaultFacts* facts, const X86Context& context);
// The image's state as the call out of it described by `frame` returns.
X86Context ContextAtCall(const ImportFrame& frame);
// The innermost call into the image whose frames hold `esp`, or null (plain data: a signal
// handler may ask).
EntryRecord* EntryHolding(uint32_t esp);

void InstallTraps();

}  // namespace qev::image

// The assembly's entry points (image_call_x86.cpp), in the C convention.
extern "C" {
uint64_t qev_image_enter(qev::image::EntryRecord* entry, const void* routine,
                         const uint32_t* arguments, uint32_t count, void* stack_top);
void qev_image_enter_returned();  // a label: where image routines return to
[[noreturn]] void qev_image_resume(uint32_t esp, uint32_t eip);
[[noreturn]] void qev_image_restore_context(const qev::image::X86Context* context);
// Calls `handler` with ebp set to `frame` (a filter, an __except block's jump, a __finally):
// the code of a scope runs in its function's frame.
uint64_t qev_image_call_with_frame(qev::image::EntryRecord* entry, uint32_t handler,
                                   uint32_t frame);
[[noreturn]] void qev_image_jump_with_frame(uint32_t target, uint32_t frame, uint32_t esp);
void qev_image_import_boundary();
uint64_t qev_image_call_service(const qev::image::ServiceSlot* slot,
                                qev::image::ImportFrame* frame);
}

namespace qev::image {
// The code of a scope run in its function's frame (ebp = `frame`): a call into the image like
// any other, abandoned on its own if it fails.
ImageCallResult CallWithFrame(uint32_t code, uint32_t frame);
}  // namespace qev::image
