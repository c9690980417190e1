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
inline void SetFaultPc(FaultFacts* facts, uint32_t pc) {
    facts->eip = pc;
}
#else
using ExceptionRecord = X64ExceptionRecord;
using MachineContext = X64Context;
inline uint64_t ReturnAddress(const ImportFrame& frame) {
    return frame.rip;
}
inline void SetFaultPc(FaultFacts* facts, uint64_t pc) {
    facts->rip = pc;
}
#endif

}  // namespace qev::image
