// The image runtime of this host's machine (x64 on x86-64, x86 on i386), and the few names by
// which the code written once for both machines reaches what each lays out in its own way.
#pragma once

#if defined(__i386__)
#include "platform/src/image/image_runtime_x86.h"
#else
#include "platform/src/image/image_runtime.h"
#endif

namespace qev::image {

#if defined(__i386__)
using ExceptionRecord = X86ExceptionRecord;
using MachineContext = X86Context;
// Where the call out of the image that `frame` saved returns to.
inline uint32_t ReturnAddress(const ImportFrame& frame) {
    return frame.eip;
}
inline uint32_t ProgramCounter(const X86Context& context) {
    return context.eip;
}
inline uint32_t StackPointer(const X86Context& context) {
    return context.esp;
}
#else
using ExceptionRecord = X64ExceptionRecord;
using MachineContext = X64Context;
inline uint64_t ReturnAddress(const ImportFrame& frame) {
    return frame.rip;
}
inline uint64_t ProgramCounter(const X64Context& context) {
    return context.rip;
}
inline uint64_t StackPointer(const X64Context& context) {
    return context.gpr[kRsp];
}
#endif

// The facts of an exception dispatched from `context`.
FaultFacts FactsOf(const ExceptionRecord& record, const MachineContext& context);

// Learns the thread's own stack, for BoundsFor (not in a handler).
void LearnThreadStack();
// Forgets the calls into the image and out of it whose records lie below `sp` on its stack:
// frames that a jump to `sp` leaves.
void ForgetCallsBelow(uintptr_t sp);

}  // namespace qev::image

// Where the trap handler sends a thread that faulted in the image, once the handler has
// returned (image_fault.cpp).
extern "C" __attribute__((visibility("hidden"))) void qev_DispatchTrap(
    qev::image::ExceptionRecord* record, qev::image::MachineContext* context);
