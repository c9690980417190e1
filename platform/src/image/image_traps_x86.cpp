// x86: what the image does that a Linux process is stopped for, met in a signal handler: faults
// to dispatch as exceptions, privileged instructions, and the image stack's guard. The handler
// only reads and writes plain data: a dispatch it sends the thread to do once it has returned.
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/src/image/image_machine.h"
#include "platform/src/image/image_signals.h"
#include "platform/src/image/pe_image.h"
#include "platform/src/machine_impl.h"

namespace qev::image {

namespace {

// Room below the stack pointer that a redirected thread needs before the guard: the dispatcher
// with the image's filters and handlers.
constexpr uint32_t kDispatchRoom = 8 * 1024;
// Left untouched below the faulting stack pointer when the dispatch's records go beneath it.
constexpr uint32_t kDispatchGap = 256;

void ContextFromSignal(const ucontext_t* uc, X86Context* context) {
    memset(context, 0, sizeof *context);
    const greg_t* g = uc->uc_mcontext.gregs;
    context->context_flags = kX86ContextFull;
    context->seg_gs = uint32_t(g[REG_GS]) & 0xFFFF;
    context->seg_fs = uint32_t(g[REG_FS]) & 0xFFFF;
    context->seg_es = uint32_t(g[REG_ES]) & 0xFFFF;
    context->seg_ds = uint32_t(g[REG_DS]) & 0xFFFF;
    context->edi = uint32_t(g[REG_EDI]);
    context->esi = uint32_t(g[REG_ESI]);
    context->ebx = uint32_t(g[REG_EBX]);
    context->edx = uint32_t(g[REG_EDX]);
    context->ecx = uint32_t(g[REG_ECX]);
    context->eax = uint32_t(g[REG_EAX]);
    context->ebp = uint32_t(g[REG_EBP]);
    context->eip = uint32_t(g[REG_EIP]);
    context->seg_cs = uint32_t(g[REG_CS]) & 0xFFFF;
    context->eflags = uint32_t(g[REG_EFL]);
    context->esp = uint32_t(g[REG_ESP]);
    context->seg_ss = uint32_t(g[REG_SS]) & 0xFFFF;
}

// What the real system would stop for, met in the handler: the facts go to the innermost call
// into the image, which the thread resumes at, abandoned.
void BugcheckInHandler(ucontext_t* uc, FaultFacts* facts) {
    X86Context context;
    ContextFromSignal(uc, &context);
    EntryRecord* entry = EntryHolding(context.esp);
    if (entry == nullptr || !WalkForReport(context, entry, facts)) {
        StopInHandler(facts->kind == FaultKind::kStackOverflow ? "stack overflow in the image"
                      : facts->kind == FaultKind::kPrivileged
                          ? "a privileged instruction in the image"
                          : "a fault in the image",
                      facts->pc);
    }
    entry->facts = *facts;
    entry->abandoned = true;
    uc->uc_mcontext.gregs[REG_ESP] = greg_t(entry->resume_esp);
    uc->uc_mcontext.gregs[REG_EIP] = greg_t(entry->resume_eip);
}

// Sends the thread, once the handler has returned, to dispatch `record` from `context`, with
// the call's words laid out at `call`.
void SendToDispatch(greg_t* g, uint32_t call, const X86ExceptionRecord* record,
                    const X86Context* context) {
    auto* words = reinterpret_cast<uint32_t*>(call);
    words[0] = 0;  // no return: the dispatch ends in a jump
    words[1] = reinterpret_cast<uint32_t>(record);
    words[2] = reinterpret_cast<uint32_t>(context);
    g[REG_ESP] = greg_t(call);
    g[REG_EIP] = greg_t(reinterpret_cast<uint32_t>(&qev_DispatchTrap));
}

// A fault in a memory service on an address the image gave it (see MemoryServiceScope): the
// exception is dispatched once the handler has returned, from the image's state at its call, on
// the stack below the service's frames, which are left behind. A filter that continues
// execution continues behind the call, the routine's work unfinished, where the real system would
// run the faulting instruction again.
bool ServiceFaultInHandler(ucontext_t* uc, const siginfo_t* info, uint32_t fault) {
    ThreadImageState& state = t_image;
    ImportFrame* frame = ServiceCallOf(state);
    greg_t* g = uc->uc_mcontext.gregs;
    const uint32_t records =
        (uint32_t(g[REG_ESP]) - kDispatchGap - sizeof(X86Context) - sizeof(X86ExceptionRecord)) &
        ~uint32_t(15);
    const uint32_t call = records - 20;
    if (frame == nullptr || !Room(state, call, kDispatchRoom)) {
        return false;
    }
    auto* context = reinterpret_cast<X86Context*>(records);
    auto* record = reinterpret_cast<X86ExceptionRecord*>(records + sizeof(X86Context));
    *context = ContextAtCall(*frame);
    TakeServiceFault(&state, frame, record, frame->eip, uint32_t(g[REG_ERR]), info, fault);
    SendToDispatch(g, call, record, context);
    return true;
}

void Trap(int signal, siginfo_t* info, void* raw) {
    auto* uc = static_cast<ucontext_t*>(raw);
    greg_t* g = uc->uc_mcontext.gregs;
    const uint32_t eip = uint32_t(g[REG_EIP]);
    const uint32_t esp = uint32_t(g[REG_ESP]);
    const uint32_t fault = reinterpret_cast<uint32_t>(info->si_addr);
    ThreadImageState& state = t_image;
    const bool guard_hit = (signal == SIGSEGV || signal == SIGBUS) && state.stack_high != 0 &&
                           fault >= state.guard_low && fault < state.stack_low;
    const PeImage* image = FindLoadedImage(eip);
    if (image == nullptr) {
        TrapOutsideImages(signal, info, raw, guard_hit, eip, fault, ServiceFaultInHandler);
        return;
    }
    FaultFacts facts;
    facts.pc = eip;
    const size_t available = image->ReadableAt(eip, 15);
    memcpy(facts.instruction, reinterpret_cast<const void*>(eip), available);
    facts.instruction_length = uint8_t(available);

    if (signal == SIGSEGV && info->si_code == SI_KERNEL &&
        IsPrivilegedOpcode(reinterpret_cast<const uint8_t*>(eip), available, false)) {
        facts.kind = FaultKind::kPrivileged;
        BugcheckInHandler(uc, &facts);
        return;
    }
    if (guard_hit) {
        facts.kind = FaultKind::kStackOverflow;
        facts.address = fault;
        facts.has_address = true;
        BugcheckInHandler(uc, &facts);
        return;
    }

    // An exception of the image's own, dispatched once the handler has returned, on the image's
    // stack below where it stood.
    X86ExceptionRecord record;
    RecordOfSignal(&record, signal, info, eip, uint32_t(g[REG_ERR]), fault);
    // The records, and beneath them the call's return address and arguments, laid out as at a
    // function's entry: the arguments 16-byte aligned.
    const uint32_t records =
        (esp - kDispatchGap - sizeof(X86Context) - sizeof(X86ExceptionRecord)) & ~uint32_t(15);
    const uint32_t frame = records - 20;
    if (!Room(state, frame, kDispatchRoom)) {
        facts.kind = FaultKind::kStackOverflow;
        SetDetail(&facts, "no room was left on the image's stack to dispatch an exception");
        BugcheckInHandler(uc, &facts);
        return;
    }
    auto* context = reinterpret_cast<X86Context*>(records);
    auto* record_copy = reinterpret_cast<X86ExceptionRecord*>(records + sizeof(X86Context));
    ContextFromSignal(uc, context);
    memcpy(record_copy, &record, sizeof record);
    SendToDispatch(g, frame, record_copy, context);
}

}  // namespace

void InstallTraps() {
    InstallTrapHandler(Trap);
}

}  // namespace qev::image
