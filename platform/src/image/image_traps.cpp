// What the image does that a Linux process is stopped for, met in a signal handler: CR8 moves
// (the IRQL, in kernel mode), faults to dispatch as exceptions, and the image stack's guard.
// The handler only reads and writes plain data: what needs more (a raise or lower of the IRQL,
// a dispatch) it sends the thread to do once the handler has returned.
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/src/image/image_runtime.h"
#include "platform/src/image/image_signals.h"
#include "platform/src/image/pe_image.h"
#include "platform/src/machine_impl.h"

extern "C" __attribute__((visibility("hidden"))) void qev_TrapWriteCr8(uint64_t value);

namespace qev::image {

namespace {

// Where the image wrote CR8, for qev_TrapWriteCr8's report.
thread_local constinit uint64_t t_cr8_write_at QEV_IMAGE_TLS = 0;

// Room below the stack pointer that a redirected thread needs before the guard: the C++ the
// IRQL services run, or the dispatcher with the image's filters and handlers.
constexpr uint64_t kTrapCallRoom = 4 * 1024;
constexpr uint64_t kDispatchRoom = 8 * 1024;
// Left untouched below the faulting stack pointer when the dispatch's records go beneath it.
constexpr uint64_t kDispatchGap = 256;

const int kGregOf[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                         REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

void ContextFromSignal(const ucontext_t* uc, X64Context* context) {
    memset(context, 0, sizeof *context);
    const greg_t* g = uc->uc_mcontext.gregs;
    context->context_flags = kContextFull;
    for (unsigned i = 0; i < 16; ++i) {
        context->gpr[i] = uint64_t(g[kGregOf[i]]);
    }
    context->rip = uint64_t(g[REG_RIP]);
    context->eflags = uint32_t(g[REG_EFL]);
    context->seg_cs = uint16_t(g[REG_CSGSFS] & 0xFFFF);
    context->seg_ss = 0x2B;
    if (uc->uc_mcontext.fpregs != nullptr) {
        context->mxcsr = uc->uc_mcontext.fpregs->mxcsr;
        for (int i = 0; i < 16; ++i) {
            memcpy(&context->xmm[i], &uc->uc_mcontext.fpregs->_xmm[i], sizeof(M128));
        }
    } else {
        context->mxcsr = 0x1F80;
    }
}

// What the real system would stop for, met in the handler: the facts go to the innermost call
// into the image, which the thread resumes at, abandoned.
void BugcheckInHandler(ucontext_t* uc, FaultFacts* facts) {
    X64Context context;
    ContextFromSignal(uc, &context);
    ThreadImageState& state = t_image;
    EntryRecord* entry = state.entry;
    const StackBounds bounds = BoundsFor(state, context.gpr[kRsp]);
    if (entry == nullptr || !WalkForReport(context, bounds, entry, facts)) {
        StopInHandler(facts->kind == FaultKind::kStackOverflow ? "stack overflow in the image"
                      : facts->kind == FaultKind::kPrivileged
                          ? "a privileged instruction in the image"
                          : "a fault in the image",
                      facts->pc);
    }
    entry->facts = *facts;
    entry->abandoned = true;
    uc->uc_mcontext.gregs[REG_RSP] = greg_t(entry->resume_rsp);
    uc->uc_mcontext.gregs[REG_RIP] = greg_t(entry->resume_rip);
}

// Sends the thread, once the handler has returned, to dispatch `record` from `context` on the
// stack below them.
void SendToDispatch(greg_t* g, uint64_t area, const X64ExceptionRecord* record,
                    const X64Context* context) {
    g[REG_RSP] = greg_t(area);
    g[REG_RDI] = greg_t(reinterpret_cast<uint64_t>(record));
    g[REG_RSI] = greg_t(reinterpret_cast<uint64_t>(context));
    g[REG_RIP] = greg_t(reinterpret_cast<uint64_t>(&qev_image_trap_dispatch));
}

// A fault in a memory service on an address the image gave it (see MemoryServiceScope): the
// exception is dispatched once the handler has returned, from the image's state at its call, on
// the stack below the service's frames, which are left behind. A filter that continues
// execution continues behind the call, the routine's work unfinished, where the real system would
// run the faulting instruction again.
bool ServiceFaultInHandler(ucontext_t* uc, const siginfo_t* info, uint64_t fault) {
    ThreadImageState& state = t_image;
    ImportFrame* frame = ServiceCallOf(state);
    greg_t* g = uc->uc_mcontext.gregs;
    const uint64_t area =
        (uint64_t(g[REG_RSP]) - kDispatchGap - sizeof(X64Context) - sizeof(X64ExceptionRecord)) &
        ~uint64_t(63);
    if (frame == nullptr || !Room(state, area, kDispatchRoom)) {
        return false;
    }
    auto* context = reinterpret_cast<X64Context*>(area);
    auto* record = reinterpret_cast<X64ExceptionRecord*>(area + sizeof(X64Context));
    *context = ContextAtCall(*frame);
    TakeServiceFault(&state, frame, record, frame->rip, uint64_t(g[REG_ERR]), info, fault);
    SendToDispatch(g, area, record, context);
    return true;
}

void Trap(int signal, siginfo_t* info, void* raw) {
    auto* uc = static_cast<ucontext_t*>(raw);
    greg_t* g = uc->uc_mcontext.gregs;
    const uint64_t rip = uint64_t(g[REG_RIP]);
    const uint64_t rsp = uint64_t(g[REG_RSP]);
    const uint64_t fault = reinterpret_cast<uint64_t>(info->si_addr);
    ThreadImageState& state = t_image;
    const bool guard_hit = (signal == SIGSEGV || signal == SIGBUS) && state.stack_high != 0 &&
                           fault >= state.guard_low && fault < state.stack_low;
    const PeImage* image = FindLoadedImage(rip);
    if (image == nullptr) {
        TrapOutsideImages(signal, info, raw, guard_hit, rip, fault, ServiceFaultInHandler);
        return;
    }
    FaultFacts facts;
    facts.pc = rip;
    const size_t available = image->ReadableAt(rip, 15);
    memcpy(facts.instruction, reinterpret_cast<const void*>(rip), available);
    facts.instruction_length = uint8_t(available);

    if (signal == SIGSEGV && info->si_code == SI_KERNEL) {
        const PrivilegedInstruction instruction =
            DecodePrivileged(reinterpret_cast<const uint8_t*>(rip), available);
        if (instruction.kind == PrivilegedKind::kCr8Read) {
            g[kGregOf[instruction.reg]] = greg_t(CurrentIrql());
            g[REG_RIP] = greg_t(rip + instruction.length);
            return;
        }
        if (instruction.kind == PrivilegedKind::kCr8Write) {
            // The IRQL services run as a call made at this instruction.
            const uint64_t frame = rsp - 24;
            if (!Room(state, frame, kTrapCallRoom)) {
                facts.kind = FaultKind::kStackOverflow;
                BugcheckInHandler(uc, &facts);
                return;
            }
            t_cr8_write_at = rip;
            auto* words = reinterpret_cast<uint64_t*>(frame);
            words[0] = reinterpret_cast<uint64_t>(&qev_TrapWriteCr8);
            words[1] = uint64_t(g[kGregOf[instruction.reg]]);
            words[2] = rip + instruction.length;
            g[REG_RSP] = greg_t(frame);
            g[REG_RIP] = greg_t(reinterpret_cast<uint64_t>(&qev_image_trap_call));
            return;
        }
        if (instruction.kind == PrivilegedKind::kOther) {
            facts.kind = FaultKind::kPrivileged;
            BugcheckInHandler(uc, &facts);
            return;
        }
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
    X64ExceptionRecord record;
    RecordOfSignal(&record, signal, info, rip, uint64_t(g[REG_ERR]), fault);
    const uint64_t area =
        (rsp - kDispatchGap - sizeof(X64Context) - sizeof(X64ExceptionRecord)) & ~uint64_t(63);
    if (!Room(state, area, kDispatchRoom)) {
        facts.kind = FaultKind::kStackOverflow;
        SetDetail(&facts, "no room was left on the image's stack to dispatch an exception");
        BugcheckInHandler(uc, &facts);
        return;
    }
    auto* context = reinterpret_cast<X64Context*>(area);
    auto* record_copy = reinterpret_cast<X64ExceptionRecord*>(area + sizeof(X64Context));
    ContextFromSignal(uc, context);
    memcpy(record_copy, &record, sizeof record);
    SendToDispatch(g, area, record_copy, context);
}

}  // namespace

PrivilegedInstruction DecodePrivileged(const uint8_t* code, size_t available) {
    PrivilegedInstruction result;
    auto at = [&](size_t i) -> int { return i < available ? code[i] : -1; };
    // mov r64, cr8 and mov cr8, r64: REX with R (and W or B, which change nothing but the
    // general register), 0F 20 or 0F 22, a register operand with cr8 in the reg field.
    const int rex = at(0);
    if (rex >= 0x40 && rex <= 0x4F && at(1) == 0x0F && (at(2) == 0x20 || at(2) == 0x22)) {
        const int modrm = at(3);
        if (modrm >= 0 && (rex & 0x4) != 0 && (rex & 0x2) == 0 && (modrm >> 6) == 3 &&
            ((modrm >> 3) & 7) == 0) {
            result.kind = at(2) == 0x20 ? PrivilegedKind::kCr8Read : PrivilegedKind::kCr8Write;
            result.reg = unsigned(modrm & 7) | ((rex & 0x1) ? 8u : 0u);
            result.length = 4;
            return result;
        }
        result.kind = PrivilegedKind::kOther;
        return result;
    }
    // The rest is only named, not served.
    if (IsPrivilegedOpcode(code, available, true)) {
        result.kind = PrivilegedKind::kOther;
    }
    return result;
}

void InstallTraps() {
    InstallTrapHandler(Trap);
}

uint64_t Cr8WriteAddress() {
    return t_cr8_write_at;
}

}  // namespace qev::image

// A write of CR8 by the image: the IRQL raised or lowered through the services, with their
// checks. Run at the instruction, as a call that keeps every register.
extern "C" __attribute__((visibility("hidden"))) void qev_TrapWriteCr8(uint64_t value) {
    if (value > HIGH_LEVEL) {
        qev::ReportViolation(
            qev::Format("mov to CR8 of %llu, above HIGH_LEVEL (%d), by the image "
                        "at %s",
                        static_cast<unsigned long long>(value), int(HIGH_LEVEL),
                        qev::image::ImageAddressText(qev::image::Cr8WriteAddress()).c_str()));
        return;
    }
    const KIRQL level = KIRQL(value);
    const KIRQL current = KeGetCurrentIrql();
    if (level > current) {
        KIRQL old;
        KeRaiseIrql(level, &old);
    } else if (level < current) {
        KeLowerIrql(level);
    }
}
