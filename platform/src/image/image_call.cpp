// Calls into the image on its own small stack, the boundary stubs of the routines it calls
// out to, and the few pieces of assembly that switch stacks and registers.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/src/image/image_machine.h"
#include "platform/src/image/image_stubs.h"
#include "platform/src/image/image_thread.h"
#include "platform/src/image/pe_image.h"
#include "platform/src/machine_impl.h"

// ---------------------------------------------------------------------------------------------
// Assembly. The image's routines use the Windows x64 convention: arguments in rcx, rdx, r8, r9
// and on the stack behind 32 bytes of home space; rbx, rbp, rdi, rsi, r12-r15 and xmm6-xmm15
// kept. The emulation's own code keeps fewer (not rdi, rsi, xmm6-xmm15), so the boundary keeps
// those itself.

// clang-format off
asm(R"(
    .text

# uint64_t qev_image_enter(EntryRecord* entry, const void* routine, const uint64_t* arguments,
#                          uint64_t count, void* stack_top)
# Calls the routine on stack_top (or on the current stack when it is null). An abandoned call
# comes back through entry->resume_rip with entry->resume_rsp.
    .globl qev_image_enter
    .hidden qev_image_enter
    .type qev_image_enter, @function
    .p2align 4
qev_image_enter:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    pushq %rbx
    .cfi_offset %rbx, -24
    pushq %r12
    .cfi_offset %r12, -32
    pushq %r13
    .cfi_offset %r13, -40
    pushq %r14
    .cfi_offset %r14, -48
    pushq %r15
    .cfi_offset %r15, -56
    subq $8, %rsp
    movq %rsp, 0(%rdi)
    leaq .Lqev_enter_resume(%rip), %rax
    movq %rax, 8(%rdi)
    movq %rdi, %rbx
    movq %rsi, %r15
    movq %rdx, %r14
    movq %rcx, %r13
    movq %rsp, %r12
    testq %r8, %r8
    cmovzq %rsp, %r8
    movq %r8, %rsp
    andq $-16, %rsp
    movq %r13, %rax
    subq $4, %rax
    jae 1f
    xorl %eax, %eax
1:
    leaq 47(,%rax,8), %r10
    andq $-16, %r10
    subq %r10, %rsp
    xorl %r11d, %r11d
2:
    cmpq %rax, %r11
    jae 3f
    movq 32(%r14,%r11,8), %r10
    movq %r10, 32(%rsp,%r11,8)
    incq %r11
    jmp 2b
3:
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %r8d, %r8d
    xorl %r9d, %r9d
    cmpq $1, %r13
    jb 4f
    movq 0(%r14), %rcx
    cmpq $2, %r13
    jb 4f
    movq 8(%r14), %rdx
    cmpq $3, %r13
    jb 4f
    movq 16(%r14), %r8
    cmpq $4, %r13
    jb 4f
    movq 24(%r14), %r9
4:
    movq %rsp, 16(%rbx)
    callq *%r15
    .globl qev_image_enter_returned
    .hidden qev_image_enter_returned
qev_image_enter_returned:
    movq %r12, %rsp
.Lqev_enter_resume:
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size qev_image_enter, .-qev_image_enter

# void qev_image_resume(uint64_t rsp, uint64_t rip)
    .globl qev_image_resume
    .hidden qev_image_resume
    .type qev_image_resume, @function
    .p2align 4
qev_image_resume:
    movq %rdi, %rsp
    xorl %eax, %eax
    jmpq *%rsi
    .size qev_image_resume, .-qev_image_resume

# void qev_image_restore_context(const X64Context* context)
# Every register of the record, then its rip. The last values are copied onto the target stack
# first, above the stack pointer, where no signal frame can overwrite them.
    .globl qev_image_restore_context
    .hidden qev_image_restore_context
    .type qev_image_restore_context, @function
    .p2align 4
qev_image_restore_context:
    movq 0x98(%rdi), %rax
    subq $136, %rax
    movq 0x78(%rdi), %rcx
    movq %rcx, 0(%rax)
    movq 0x80(%rdi), %rcx
    movq %rcx, 8(%rax)
    movq 0x88(%rdi), %rcx
    movq %rcx, 16(%rax)
    movq 0x90(%rdi), %rcx
    movq %rcx, 24(%rax)
    movq 0xA0(%rdi), %rcx
    movq %rcx, 32(%rax)
    movq 0xA8(%rdi), %rcx
    movq %rcx, 40(%rax)
    movq 0xB0(%rdi), %rcx
    movq %rcx, 48(%rax)
    movq 0xB8(%rdi), %rcx
    movq %rcx, 56(%rax)
    movq 0xC0(%rdi), %rcx
    movq %rcx, 64(%rax)
    movq 0xC8(%rdi), %rcx
    movq %rcx, 72(%rax)
    movq 0xD0(%rdi), %rcx
    movq %rcx, 80(%rax)
    movq 0xD8(%rdi), %rcx
    movq %rcx, 88(%rax)
    movq 0xE0(%rdi), %rcx
    movq %rcx, 96(%rax)
    movq 0xE8(%rdi), %rcx
    movq %rcx, 104(%rax)
    movq 0xF0(%rdi), %rcx
    movq %rcx, 112(%rax)
    movl 0x44(%rdi), %ecx
    andl $0xCD5, %ecx
    orl $0x202, %ecx
    movq %rcx, 120(%rax)
    movq 0xF8(%rdi), %rcx
    movq %rcx, 128(%rax)
    ldmxcsr 0x34(%rdi)
    movups 0x1A0(%rdi), %xmm0
    movups 0x1B0(%rdi), %xmm1
    movups 0x1C0(%rdi), %xmm2
    movups 0x1D0(%rdi), %xmm3
    movups 0x1E0(%rdi), %xmm4
    movups 0x1F0(%rdi), %xmm5
    movups 0x200(%rdi), %xmm6
    movups 0x210(%rdi), %xmm7
    movups 0x220(%rdi), %xmm8
    movups 0x230(%rdi), %xmm9
    movups 0x240(%rdi), %xmm10
    movups 0x250(%rdi), %xmm11
    movups 0x260(%rdi), %xmm12
    movups 0x270(%rdi), %xmm13
    movups 0x280(%rdi), %xmm14
    movups 0x290(%rdi), %xmm15
    movq %rax, %rsp
    popq %rax
    popq %rcx
    popq %rdx
    popq %rbx
    popq %rbp
    popq %rsi
    popq %rdi
    popq %r8
    popq %r9
    popq %r10
    popq %r11
    popq %r12
    popq %r13
    popq %r14
    popq %r15
    popfq
    ret
    .size qev_image_restore_context, .-qev_image_restore_context

# What the image calls for an imported routine: its stub puts the routine's slot in r10 and
# jumps here, with the return address into the image on top of the stack. The image's state
# at the call is saved as an ImportFrame for qev_ImportBoundary.
    .globl qev_image_import_boundary
    .hidden qev_image_import_boundary
    .type qev_image_import_boundary, @function
    .p2align 4
qev_image_import_boundary:
    .cfi_startproc
    subq $0x178, %rsp
    .cfi_def_cfa_offset 0x180
    movq %rcx, 0x00(%rsp)
    movq %rdx, 0x08(%rsp)
    movq %r8, 0x10(%rsp)
    movq %r9, 0x18(%rsp)
    movq %rbx, 0x20(%rsp)
    movq %rbp, 0x28(%rsp)
    movq %rsi, 0x30(%rsp)
    movq %rdi, 0x38(%rsp)
    movq %r12, 0x40(%rsp)
    movq %r13, 0x48(%rsp)
    movq %r14, 0x50(%rsp)
    movq %r15, 0x58(%rsp)
    movq 0x178(%rsp), %rax
    movq %rax, 0x60(%rsp)
    leaq 0x180(%rsp), %rax
    movq %rax, 0x68(%rsp)
    leaq 0x1A0(%rsp), %rax
    movq %rax, 0x70(%rsp)
    movq %r10, 0x78(%rsp)
    movups %xmm0, 0x90(%rsp)
    movups %xmm1, 0xA0(%rsp)
    movups %xmm2, 0xB0(%rsp)
    movups %xmm3, 0xC0(%rsp)
    movups %xmm6, 0xD0(%rsp)
    movups %xmm7, 0xE0(%rsp)
    movups %xmm8, 0xF0(%rsp)
    movups %xmm9, 0x100(%rsp)
    movups %xmm10, 0x110(%rsp)
    movups %xmm11, 0x120(%rsp)
    movups %xmm12, 0x130(%rsp)
    movups %xmm13, 0x140(%rsp)
    movups %xmm14, 0x150(%rsp)
    movups %xmm15, 0x160(%rsp)
    movq %r10, %rdi
    movq %rsp, %rsi
    callq qev_ImportBoundary
    movq 0x30(%rsp), %rsi
    movq 0x38(%rsp), %rdi
    movups 0xD0(%rsp), %xmm6
    movups 0xE0(%rsp), %xmm7
    movups 0xF0(%rsp), %xmm8
    movups 0x100(%rsp), %xmm9
    movups 0x110(%rsp), %xmm10
    movups 0x120(%rsp), %xmm11
    movups 0x130(%rsp), %xmm12
    movups 0x140(%rsp), %xmm13
    movups 0x150(%rsp), %xmm14
    movups 0x160(%rsp), %xmm15
    addq $0x178, %rsp
    .cfi_def_cfa_offset 8
    ret
    .cfi_endproc
    .size qev_image_import_boundary, .-qev_image_import_boundary

# uint64_t qev_image_call_service(const ServiceSlot* slot, ImportFrame* frame)
# Calls the routine again with the arguments the image gave: the four registers, xmm0-xmm3 and
# twelve stack arguments. A C++ exception thrown by the routine unwinds through here (hence
# the frame information) to qev_ImportBoundary.
    .globl qev_image_call_service
    .hidden qev_image_call_service
    .type qev_image_call_service, @function
    .p2align 4
qev_image_call_service:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    pushq %rbx
    .cfi_offset %rbx, -24
    subq $136, %rsp
    movq %rsi, %rbx
    movq 0x70(%rbx), %r10
    movq 0(%r10), %rax
    movq %rax, 32(%rsp)
    movq 8(%r10), %rax
    movq %rax, 40(%rsp)
    movq 16(%r10), %rax
    movq %rax, 48(%rsp)
    movq 24(%r10), %rax
    movq %rax, 56(%rsp)
    movq 32(%r10), %rax
    movq %rax, 64(%rsp)
    movq 40(%r10), %rax
    movq %rax, 72(%rsp)
    movq 48(%r10), %rax
    movq %rax, 80(%rsp)
    movq 56(%r10), %rax
    movq %rax, 88(%rsp)
    movq 64(%r10), %rax
    movq %rax, 96(%rsp)
    movq 72(%r10), %rax
    movq %rax, 104(%rsp)
    movq 80(%r10), %rax
    movq %rax, 112(%rsp)
    movq 88(%r10), %rax
    movq %rax, 120(%rsp)
    movups 0x90(%rbx), %xmm0
    movups 0xA0(%rbx), %xmm1
    movups 0xB0(%rbx), %xmm2
    movups 0xC0(%rbx), %xmm3
    movq 0x00(%rbx), %rcx
    movq 0x08(%rbx), %rdx
    movq 0x10(%rbx), %r8
    movq 0x18(%rbx), %r9
    callq *0(%rdi)
    movq -8(%rbp), %rbx
    leave
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size qev_image_call_service, .-qev_image_call_service

# Where the trap handler sends a thread that faulted in the image: rdi and rsi point at the
# exception record and context it copied onto the stack.
    .globl qev_image_trap_dispatch
    .hidden qev_image_trap_dispatch
    .type qev_image_trap_dispatch, @function
    .p2align 4
qev_image_trap_dispatch:
    callq qev_DispatchTrap
    ud2
    .size qev_image_trap_dispatch, .-qev_image_trap_dispatch

# Where the trap handler sends a thread to run a C++ routine at an instruction of the image and
# go on behind it with every register as it was: the stack holds the routine, its argument and
# where to go on.
    .globl qev_image_trap_call
    .hidden qev_image_trap_call
    .type qev_image_trap_call, @function
    .p2align 4
qev_image_trap_call:
    pushfq
    pushq %rax
    pushq %rcx
    pushq %rdx
    pushq %rsi
    pushq %rdi
    pushq %r8
    pushq %r9
    pushq %r10
    pushq %r11
    pushq %rbp
    movq %rsp, %rbp
    subq $256, %rsp
    andq $-16, %rsp
    movups %xmm0, 0(%rsp)
    movups %xmm1, 16(%rsp)
    movups %xmm2, 32(%rsp)
    movups %xmm3, 48(%rsp)
    movups %xmm4, 64(%rsp)
    movups %xmm5, 80(%rsp)
    movups %xmm6, 96(%rsp)
    movups %xmm7, 112(%rsp)
    movups %xmm8, 128(%rsp)
    movups %xmm9, 144(%rsp)
    movups %xmm10, 160(%rsp)
    movups %xmm11, 176(%rsp)
    movups %xmm12, 192(%rsp)
    movups %xmm13, 208(%rsp)
    movups %xmm14, 224(%rsp)
    movups %xmm15, 240(%rsp)
    movq 96(%rbp), %rdi
    callq *88(%rbp)
    movups 0(%rsp), %xmm0
    movups 16(%rsp), %xmm1
    movups 32(%rsp), %xmm2
    movups 48(%rsp), %xmm3
    movups 64(%rsp), %xmm4
    movups 80(%rsp), %xmm5
    movups 96(%rsp), %xmm6
    movups 112(%rsp), %xmm7
    movups 128(%rsp), %xmm8
    movups 144(%rsp), %xmm9
    movups 160(%rsp), %xmm10
    movups 176(%rsp), %xmm11
    movups 192(%rsp), %xmm12
    movups 208(%rsp), %xmm13
    movups 224(%rsp), %xmm14
    movups 240(%rsp), %xmm15
    movq %rbp, %rsp
    popq %rbp
    popq %r11
    popq %r10
    popq %r9
    popq %r8
    popq %rdi
    popq %rsi
    popq %rdx
    popq %rcx
    popq %rax
    popfq
    leaq 16(%rsp), %rsp
    ret
    .size qev_image_trap_call, .-qev_image_trap_call
)");
// clang-format on

namespace qev::image {

// The thread's record of where it stands between host and image: the innermost CallImage in entry,
// the innermost call out of the image in import_frame, and the bounds of its stacks. Both chains
// are restored by whoever extended them, CallImage for entry and qev_ImportBoundary for
// import_frame. Zero is a valid start: a stack_high of zero means that the thread has not been
// prepared yet.
thread_local constinit ThreadImageState t_image QEV_IMAGE_TLS = {};

namespace {

// Above the stack's top: the boundary copies twelve stack arguments from wherever the image
// called it, the outermost frame's too.
constexpr size_t kTopReserve = 256;

// The thread's image stack and signal stack, released as the thread ends.
struct ThreadStacks {
    // Owns the mapping. t_image holds only copies of its addresses, as numbers, so nothing else
    // has to release it.
    GuardedStack stack;
    void* alt = nullptr;
    // Runs at thread exit.
    ~ThreadStacks() {
        UnmapSignalStack(alt);
        UnmapImageStack(stack);
        // The bounds go with the mappings they describe. With low and high both zero, BoundsFor
        // matches no address in either range, and PrepareThread's mark reads as unset.
        t_image = ThreadImageState{};
    }
};
thread_local ThreadStacks t_stacks;

// Gives the thread its trap handling and its stacks on its first call into the image, and returns
// at once on later ones. CallImage must run it before it reads any bound: with stack_high still
// zero, the subtraction of kTopReserve would wrap to an address near the end of the address space.
void PrepareThread() {
    ThreadImageState& state = t_image;
    if (state.stack_high != 0) {
        return;
    }
    InstallTraps();
    // The thread's own bounds have a mark separate from the image stack's, so bounds that are
    // already known are kept and not learned again.
    if (state.thread_high == 0) {
        LearnThreadStack();
    }
    t_stacks.stack = MapImageStack();
    t_stacks.alt = MapSignalStack();
    state.guard_low = uint64_t(t_stacks.stack.guard_low);
    state.stack_low = uint64_t(t_stacks.stack.stack_low);
    // Set last, for it is the mark that preparation is done. Until then stack_high is zero and no
    // rsp is below it, so BoundsFor cannot match the half-filled range even though stack_low is
    // already set.
    state.stack_high = uint64_t(t_stacks.stack.stack_high);
}

// mov r10, slot; mov r11, boundary; jmp r11
constexpr size_t kStubSize = 32;
// Writes one stub of kStubSize bytes at a writable address. The slot's address is built into the
// code, so the slot must stay where it is for as long as the stub can be called. r10 and r11 carry
// no arguments and need not be kept across a call in the Windows x64 convention, so the image's
// arguments reach the boundary untouched. Leaving by a jump keeps the image's return address on
// top of the stack, where qev_image_import_boundary reads it.
void WriteStub(uint8_t* at, const ServiceSlot* slot) {
    const uint64_t slot_address = reinterpret_cast<uint64_t>(slot);
    // A full 64-bit address goes through a register, since a relative jump reaches only 2 GB
    // either way and the stub may lie further than that from the boundary.
    const uint64_t boundary = reinterpret_cast<uint64_t>(&qev_image_import_boundary);
    uint8_t code[kStubSize] = {0x49, 0xBA};
    memcpy(code + 2, &slot_address, 8);
    code[10] = 0x49;
    code[11] = 0xBB;
    memcpy(code + 12, &boundary, 8);
    code[20] = 0x41;
    code[21] = 0xFF;
    code[22] = 0xE3;
    // The instructions take 2 + 8 + 2 + 8 + 3 = 23 bytes. The other 9 are filled with breakpoints,
    // so running past the jump traps at once.
    memset(code + 23, 0xCC, kStubSize - 23);
    memcpy(at, code, kStubSize);
}

}  // namespace

// Finds which of the thread's two stacks holds rsp. The ranges are half open: with a stack from
// 0x10000 to 0x20000, 0x1FFFF is inside and 0x20000 is not. An address on neither stack gives
// empty bounds, which the caller has to tell from a real range.
StackBounds BoundsFor(const ThreadImageState& state, uint64_t rsp) {
    if (rsp >= state.stack_low && rsp < state.stack_high) {
        return StackBounds{state.stack_low, state.stack_high};
    }
    if (rsp >= state.thread_low && rsp < state.thread_high) {
        return StackBounds{state.thread_low, state.thread_high};
    }
    return StackBounds{};
}

// Runs a routine of the image and comes back in one of two ways. If the routine returns,
// qev_image_enter hands over its rax. If the call is abandoned, control lands at the resume
// address that qev_image_enter stored in the entry record, skipping the frames in between without
// running their destructors. Both ways continue behind the qev_image_enter call below, so the
// cleanup there serves both. With a count of zero, arguments is not read and may be null.
ImageCallResult CallImage(const void* routine, const uint64_t* arguments, size_t count) {
    // qev_image_enter copies as many arguments as it is told to, without a limit of its own, so
    // the limit is enforced here before any stack is touched.
    if (count > kMaxCallArguments) {
        fprintf(stderr, "qev image: a call with %zu arguments (at most %zu)\n", count,
                kMaxCallArguments);
        abort();
    }
    PrepareThread();
    ThreadImageState& state = t_image;
    EntryRecord entry{};
    // Calls nest: image, service, image again. Each record links to the one outside it, and lives
    // in this frame, which stays in place until the link is taken out again below.
    entry.previous = state.entry;
    // Kept because an abandoned call skips the line of qev_ImportBoundary that takes its frame off
    // the chain.
    entry.import_frame = state.import_frame;
    // The import boundary does not switch stacks, so a service called by the image runs on the
    // image's stack, and so does this function when that service calls back. The address of this
    // frame therefore tells the two cases apart.
    const uint64_t here = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    // A call from inside the image (a service calling back) goes on where the stack stands.
    const bool nested = here >= state.stack_low && here < state.stack_high;
    // Null makes qev_image_enter stay on the current stack; starting from the top again would
    // overwrite the outer call's live frames. The reserve matters when the outermost routine,
    // given up to four arguments, jumps to an import as its last act: the boundary takes the stack
    // arguments to begin exactly at top and copies 12 * 8 = 96 bytes from there, within the 256
    // kept mapped.
    void* top = nested ? nullptr : reinterpret_cast<void*>(state.stack_high - kTopReserve);
    if (!nested) {
        // Asked at every call from outside: the thread may have blocked them since its last.
        UnblockTraps();
    }
    // Linked in before the image runs, since its very first instruction may fault.
    state.entry = &entry;
    // The first four arguments go in registers, the unused ones zeroed, and the rest behind the
    // home space. With six arguments rsp moves down 48 bytes, 32 of home space and 16 of
    // arguments; with five it is 48 too, rounded up to keep the 16-byte alignment.
    const uint64_t value = qev_image_enter(&entry, routine, arguments, count, top);
    state.entry = entry.previous;
    // After an abandoned call this may still point to a boundary frame on the part of the stack
    // just given up. After a normal return it already has this value.
    state.import_frame = entry.import_frame;
    ImageCallResult result;
    result.value = value;
    // Callers must look at this before the value: qev_image_resume clears rax, so a zero may come
    // from an abandoned call as well as from the routine.
    result.completed = !entry.abandoned;
    // The report is made only after both chains are restored, from the facts kept in the entry
    // record, which lies in this frame and not in those the abandoned call left behind.
    if (entry.abandoned) {
        result.report = DescribeFault(entry.facts);
        SendImageReport(result.report);
    }
    return result;
}

// The request itself is not needed to write a stub here. Windows x64 has a single convention in
// which the caller removes the stack arguments, so the slot is all that differs between stubs.
std::vector<void*> BoundaryStubs(const std::vector<BoundaryRequest>& requests) {
    return MakeBoundaryStubs(
        requests, kStubSize,
        [](uint8_t* at, ServiceSlot* slot, const BoundaryRequest&) { WriteStub(at, slot); });
}

// Rebuilds the image's registers as they stand just behind its call to a service, for
// RaiseFromService to dispatch an exception from there. Only the registers that the convention
// keeps across a call are filled in. The others stay zero, including rcx, rdx, r8 and r9, although
// the frame holds them as arguments: code behind a call cannot count on them.
X64Context ContextAtCall(const ImportFrame& frame) {
    X64Context context{};
    context.context_flags = kContextFull;
    // The frame records no control, segment or flag values, so fixed ones are used. This one must
    // not stay zero: qev_image_restore_context loads it into the processor, and zero would unmask
    // all the floating-point exceptions.
    context.mxcsr = 0x1F80;
    context.seg_cs = 0x33;
    context.seg_ss = 0x2B;
    context.eflags = 0x202;
    context.gpr[kRbx] = frame.rbx;
    context.gpr[kRbp] = frame.rbp;
    context.gpr[kRsi] = frame.rsi;
    context.gpr[kRdi] = frame.rdi;
    context.gpr[kR12] = frame.r12;
    context.gpr[kR13] = frame.r13;
    context.gpr[kR14] = frame.r14;
    context.gpr[kR15] = frame.r15;
    // The stack pointer as it is once the call has returned, matching rip, which is the return
    // address. If the boundary was entered with rsp at 0x1000, the return address is stored there
    // and this is 0x1008.
    context.gpr[kRsp] = frame.rsp;
    context.rip = frame.rip;
    // The frame saves xmm6 to xmm15 one after another, so xmm_saved[0] is xmm6 and xmm_saved[9] is
    // xmm15.
    for (int i = 0; i < 10; ++i) {
        context.xmm[6 + i] = frame.xmm_saved[i];
    }
    return context;
}

}  // namespace qev::image
