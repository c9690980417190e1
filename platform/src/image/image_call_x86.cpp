// x86: calls into the image on its own small stack with %fs over a thread information block, the
// boundary stubs of the routines it calls out to (stdcall, fastcall and the C convention), and
// the few pieces of assembly that switch stacks and registers.
#include <asm/ldt.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
// Assembly. The image's routines are stdcall (arguments on the stack, popped by the routine),
// fastcall (the first two in ecx and edx) or of the C convention (popped by the caller); all
// keep ebx, esi, edi and ebp, as the emulation's own code does. The emulation's code expects the
// stack aligned to 16 bytes at a call, the image only to 4: the boundary aligns it.

// clang-format off
asm(R"(
    .text

# uint64_t qev_image_enter(EntryRecord* entry, const void* routine, const uint32_t* arguments,
#                          uint32_t count, void* stack_top)
# Calls the routine on stack_top (or on the current stack when it is null) with the arguments
# pushed as a stdcall or C routine takes them. The routine keeps ebp, by which the stack is found
# again whether it popped its arguments or not. An abandoned call comes back through
# entry->resume_eip with entry->resume_esp.
    .globl qev_image_enter
    .hidden qev_image_enter
    .type qev_image_enter, @function
    .p2align 4
qev_image_enter:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 8(%ebp), %ebx
    movl %esp, 0(%ebx)
    call 1f
1:  popl %eax
    addl $(.Lqev_enter_resume - 1b), %eax
    movl %eax, 4(%ebx)
    movl 24(%ebp), %eax
    testl %eax, %eax
    cmovzl %esp, %eax
    movl %eax, %esp
    movl 20(%ebp), %ecx
    movl 16(%ebp), %esi
    leal 0(,%ecx,4), %eax
    subl %eax, %esp
    andl $-16, %esp
    addl %eax, %esp
2:  testl %ecx, %ecx
    jz 3f
    decl %ecx
    pushl (%esi,%ecx,4)
    jmp 2b
3:  movl %esp, 8(%ebx)
    call *12(%ebp)
    .globl qev_image_enter_returned
    .hidden qev_image_enter_returned
qev_image_enter_returned:
    leal -12(%ebp), %esp
.Lqev_enter_resume:
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size qev_image_enter, .-qev_image_enter

# uint64_t qev_image_call_with_frame(EntryRecord* entry, uint32_t handler, uint32_t frame)
# Calls the code of a scope (a filter or a __finally) with ebp set to its function's frame. Such
# code may leave any register changed but esp, which it returns balanced (it takes no argument).
    .globl qev_image_call_with_frame
    .hidden qev_image_call_with_frame
    .type qev_image_call_with_frame, @function
    .p2align 4
qev_image_call_with_frame:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 20(%esp), %eax
    movl %esp, 0(%eax)
    call 1f
1:  popl %ecx
    addl $(.Lqev_frame_resume - 1b), %ecx
    movl %ecx, 4(%eax)
    movl 24(%esp), %ecx
    movl 28(%esp), %ebp
    subl $12, %esp
    movl %esp, 8(%eax)
    call *%ecx
    addl $12, %esp
.Lqev_frame_resume:
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size qev_image_call_with_frame, .-qev_image_call_with_frame

# void qev_image_jump_with_frame(uint32_t target, uint32_t frame, uint32_t esp)
# Goes to an __except block: its function's frame in ebp, its stack pointer as the frame saved it.
    .globl qev_image_jump_with_frame
    .hidden qev_image_jump_with_frame
    .type qev_image_jump_with_frame, @function
    .p2align 4
qev_image_jump_with_frame:
    movl 4(%esp), %eax
    movl 8(%esp), %ebp
    movl 12(%esp), %esp
    jmp *%eax
    .size qev_image_jump_with_frame, .-qev_image_jump_with_frame

# void qev_image_resume(uint32_t esp, uint32_t eip)
    .globl qev_image_resume
    .hidden qev_image_resume
    .type qev_image_resume, @function
    .p2align 4
qev_image_resume:
    movl 8(%esp), %ecx
    movl 4(%esp), %esp
    xorl %eax, %eax
    xorl %edx, %edx
    jmp *%ecx
    .size qev_image_resume, .-qev_image_resume

# void qev_image_restore_context(const X86Context* context)
# Every integer register of the record, its flags, then its eip: the values are laid out on the
# target stack first, beneath its stack pointer, for popal, popfl and ret.
    .globl qev_image_restore_context
    .hidden qev_image_restore_context
    .type qev_image_restore_context, @function
    .p2align 4
qev_image_restore_context:
    movl 4(%esp), %eax
    movl 0xC4(%eax), %ecx
    subl $40, %ecx
    movl 0x9C(%eax), %edx
    movl %edx, 0(%ecx)
    movl 0xA0(%eax), %edx
    movl %edx, 4(%ecx)
    movl 0xB4(%eax), %edx
    movl %edx, 8(%ecx)
    movl $0, 12(%ecx)
    movl 0xA4(%eax), %edx
    movl %edx, 16(%ecx)
    movl 0xA8(%eax), %edx
    movl %edx, 20(%ecx)
    movl 0xAC(%eax), %edx
    movl %edx, 24(%ecx)
    movl 0xB0(%eax), %edx
    movl %edx, 28(%ecx)
    movl 0xC0(%eax), %edx
    andl $0xCD5, %edx
    orl $0x202, %edx
    movl %edx, 32(%ecx)
    movl 0xB8(%eax), %edx
    movl %edx, 36(%ecx)
    movl %ecx, %esp
    popal
    popfl
    ret
    .size qev_image_restore_context, .-qev_image_restore_context

# What the image calls for an imported routine: its stub puts the routine's slot in eax and
# jumps here, with the return address into the image on top of the stack and the arguments
# behind it (the first two in ecx and edx for fastcall). The image's state at the call is saved
# as an ImportFrame for qev_ImportBoundary; the return pops the arguments the routine's
# convention pops.
    .globl qev_image_import_boundary
    .hidden qev_image_import_boundary
    .type qev_image_import_boundary, @function
    .p2align 4
qev_image_import_boundary:
    subl $48, %esp
    movl %ecx, 0(%esp)
    movl %edx, 4(%esp)
    movl %ebx, 8(%esp)
    movl %ebp, 12(%esp)
    movl %esi, 16(%esp)
    movl %edi, 20(%esp)
    movl 48(%esp), %ecx
    movl %ecx, 24(%esp)
    leal 52(%esp), %ecx
    movl %ecx, 28(%esp)
    movl %eax, 32(%esp)
    movl %esp, %ebx
    andl $-16, %esp
    subl $8, %esp
    pushl %ebx
    pushl %eax
    call qev_ImportBoundary
    movl %ebx, %esp
    movl %eax, 40(%esp)
    movl 32(%esp), %ecx
    movl 16(%ecx), %ecx
    leal 48(%esp,%ecx), %ecx
    movl 24(%esp), %eax
    movl %eax, (%ecx)
    movl 40(%esp), %eax
    movl 8(%esp), %ebx
    movl %ecx, %esp
    ret
    .size qev_image_import_boundary, .-qev_image_import_boundary

# uint64_t qev_image_call_service(const ServiceSlot* slot, ImportFrame* frame)
# Calls the routine again with the arguments the image gave: ecx, edx and the slot's count of
# stack bytes. A C++ exception thrown by the routine unwinds through here (hence the frame
# information) to qev_ImportBoundary.
    .globl qev_image_call_service
    .hidden qev_image_call_service
    .type qev_image_call_service, @function
    .p2align 4
qev_image_call_service:
    .cfi_startproc
    pushl %ebp
    .cfi_def_cfa_offset 8
    .cfi_offset %ebp, -8
    movl %esp, %ebp
    .cfi_def_cfa_register %ebp
    pushl %esi
    .cfi_offset %esi, -12
    pushl %edi
    .cfi_offset %edi, -16
    movl 8(%ebp), %eax
    movl 12(%ebp), %edx
    movl 12(%eax), %ecx
    subl %ecx, %esp
    andl $-16, %esp
    movl 28(%edx), %esi
    movl %esp, %edi
    shrl $2, %ecx
    cld
    rep movsl
    movl 0(%edx), %ecx
    movl 4(%edx), %edx
    call *0(%eax)
    leal -8(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebp
    .cfi_def_cfa %esp, 4
    ret
    .cfi_endproc
    .size qev_image_call_service, .-qev_image_call_service
)");
// clang-format on

namespace qev::image {

thread_local constinit ThreadImageState t_image QEV_IMAGE_TLS = {};

namespace {

constexpr size_t kPage = kImagePage;
// Above the stack's top: the boundary copies the stack arguments from wherever the image called
// it, the outermost frame's too.
constexpr size_t kTopReserve = 256;

// The thread's image stack, signal stack and thread information block, released as the thread
// ends.
struct ThreadStacks {
    GuardedStack stack;
    void* alt = nullptr;
    void* tib = nullptr;
    ~ThreadStacks() {
        if (tib != nullptr) {
            // Nothing may reach the block through %fs once it is gone.
            __asm__ __volatile__("movw %w0, %%fs" : : "r"(0));
            munmap(tib, kPage);
        }
        UnmapSignalStack(alt);
        UnmapImageStack(stack);
        t_image = ThreadImageState{};
    }
};
thread_local ThreadStacks t_stacks;

[[noreturn]] void NoThreadSetup(const char* what) {
    fprintf(stderr, "qev image: %s (%s)\n", what, strerror(errno));
    abort();
}

// The slot of the descriptor table's TLS entries that %fs uses, the same in every thread. A
// thread starts with a copy of its creator's entries, so that asking each thread for a free
// slot would fill them a generation at a time.
std::atomic<int> g_tib_entry{-1};

// A thread information block for the thread, and %fs over it: a descriptor in one of the
// thread's own TLS slots of the descriptor table (glibc holds another for %gs).
X86ThreadInformationBlock* MakeInformationBlock(uint32_t stack_low, uint32_t stack_high) {
    void* page = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        NoThreadSetup("no thread information block can be mapped");
    }
    auto* tib = static_cast<X86ThreadInformationBlock*>(page);
    tib->exception_list = kEndOfChain;
    tib->stack_base = stack_high;
    tib->stack_limit = stack_low;
    tib->self = reinterpret_cast<uint32_t>(tib);
    user_desc descriptor{};
    const int entry = g_tib_entry.load(std::memory_order_acquire);
    descriptor.entry_number = entry >= 0 ? unsigned(entry) : ~0u;
    descriptor.base_addr = reinterpret_cast<uint32_t>(tib);
    descriptor.limit = kPage - 1;
    descriptor.seg_32bit = 1;
    descriptor.useable = 1;
    if (syscall(SYS_set_thread_area, &descriptor) != 0) {
        NoThreadSetup("no segment for the thread information block can be made");
    }
    if (entry < 0) {
        // Two first threads at once may get two slots: each keeps its own, and later threads
        // take the one recorded.
        int expected = -1;
        g_tib_entry.compare_exchange_strong(expected, int(descriptor.entry_number),
                                            std::memory_order_acq_rel);
    }
    const uint16_t selector = uint16_t(descriptor.entry_number << 3 | 3);
    __asm__ __volatile__("movw %w0, %%fs" : : "r"(selector) : "memory");
    t_stacks.tib = page;
    return tib;
}

void PrepareThread() {
    ThreadImageState& state = t_image;
    if (state.stack_high != 0) {
        return;
    }
    InstallTraps();
    if (state.thread_high == 0) {
        LearnThreadStack();
    }
    t_stacks.stack = MapImageStack();
    t_stacks.alt = MapSignalStack();
    state.guard_low = uint32_t(t_stacks.stack.guard_low);
    state.stack_low = uint32_t(t_stacks.stack.stack_low);
    state.stack_high = uint32_t(t_stacks.stack.stack_high);
    state.tib = MakeInformationBlock(state.stack_low, state.stack_high);
}

// mov eax, slot; jmp boundary
constexpr size_t kStubSize = 16;
void WriteStub(uint8_t* at, const ServiceSlot* slot) {
    const uint32_t slot_address = reinterpret_cast<uint32_t>(slot);
    const uint32_t boundary = reinterpret_cast<uint32_t>(&qev_image_import_boundary);
    const uint32_t displacement = boundary - (reinterpret_cast<uint32_t>(at) + 10);
    uint8_t code[kStubSize];
    memset(code, 0xCC, sizeof code);
    code[0] = 0xB8;
    memcpy(code + 1, &slot_address, 4);
    code[5] = 0xE9;
    memcpy(code + 6, &displacement, 4);
    memcpy(at, code, kStubSize);
}

}  // namespace

StackBounds BoundsFor(const ThreadImageState& state, uint32_t esp) {
    // A stack pointer in the guard is the image stack's, used up: nothing beneath its low end
    // is read.
    if (esp >= state.guard_low && esp < state.stack_high) {
        return StackBounds{state.stack_low, state.stack_high};
    }
    if (esp >= state.thread_low && esp < state.thread_high) {
        return StackBounds{state.thread_low, state.thread_high};
    }
    return StackBounds{};
}

namespace {

// The end of a call into the image, returned or abandoned: the thread's records as they were at
// its start, and the report of an abandoned one.
ImageCallResult FinishCall(EntryRecord& entry, uint64_t value) {
    ThreadImageState& state = t_image;
    state.entry = entry.previous;
    state.import_frame = entry.import_frame;
    // A routine returns with the chain as it found it; an abandoned one leaves records of frames
    // that are gone.
    state.tib->exception_list = entry.exception_list;
    ImageCallResult result;
    result.value = value;
    result.completed = !entry.abandoned;
    if (entry.abandoned) {
        result.report = DescribeFault(entry.facts);
        SendImageReport(result.report);
    }
    return result;
}

void BeginCall(EntryRecord& entry) {
    ThreadImageState& state = t_image;
    entry.previous = state.entry;
    entry.import_frame = state.import_frame;
    entry.exception_list = state.tib->exception_list;
    state.entry = &entry;
}

}  // namespace

ImageCallResult CallImage(const void* routine, const uint64_t* arguments, size_t count) {
    if (count > kMaxCallArguments) {
        fprintf(stderr, "qev image: a call with %zu arguments (at most %zu)\n", count,
                kMaxCallArguments);
        abort();
    }
    PrepareThread();
    ThreadImageState& state = t_image;
    uint32_t words[kMaxCallArguments];
    for (size_t i = 0; i < count; ++i) {
        words[i] = uint32_t(arguments[i]);
    }
    EntryRecord entry{};
    const uint32_t here = reinterpret_cast<uint32_t>(__builtin_frame_address(0));
    // A call from inside the image (a service calling back) goes on where the stack stands.
    const bool nested = here >= state.stack_low && here < state.stack_high;
    void* top = nested ? nullptr : reinterpret_cast<void*>(state.stack_high - kTopReserve);
    if (!nested) {
        // Asked at every call from outside: the thread may have blocked them since its last.
        UnblockTraps();
    }
    BeginCall(entry);
    const uint64_t value = qev_image_enter(&entry, routine, words, uint32_t(count), top);
    return FinishCall(entry, value);
}

// The code of a scope, run in its function's frame by the exception handler: a call into the
// image like any other, abandoned on its own if it fails.
ImageCallResult CallWithFrame(uint32_t code, uint32_t frame) {
    EntryRecord entry{};
    BeginCall(entry);
    const uint64_t value = qev_image_call_with_frame(&entry, code, frame);
    return FinishCall(entry, value);
}

namespace {

// A fresh stub, and what its slot says of the arguments.
void WriteStubFor(uint8_t* at, ServiceSlot* slot, const BoundaryRequest& request) {
    // What is copied for the routine, and what the return to the image pops: the C
    // convention leaves its arguments to the caller.
    slot->copy_bytes = request.stack_bytes;
    slot->pop_bytes = request.convention == CallConvention::kCdecl ? 0 : request.stack_bytes;
    WriteStub(at, slot);
}

}  // namespace

std::vector<void*> BoundaryStubs(const std::vector<BoundaryRequest>& requests) {
    return MakeBoundaryStubs(requests, kStubSize, WriteStubFor);
}

namespace {

uint32_t Segment(int which) {
    uint16_t value = 0;
    switch (which) {
        case 0:
            __asm__("movw %%cs, %w0" : "=r"(value));
            break;
        case 1:
            __asm__("movw %%ds, %w0" : "=r"(value));
            break;
        case 2:
            __asm__("movw %%fs, %w0" : "=r"(value));
            break;
        case 3:
            __asm__("movw %%gs, %w0" : "=r"(value));
            break;
        default:
            __asm__("movw %%ss, %w0" : "=r"(value));
            break;
    }
    return value;
}

}  // namespace

X86Context ContextAtCall(const ImportFrame& frame) {
    X86Context context{};
    context.context_flags = kX86ContextFull;
    context.seg_cs = Segment(0);
    context.seg_ds = context.seg_es = Segment(1);
    context.seg_fs = Segment(2);
    context.seg_gs = Segment(3);
    context.seg_ss = Segment(4);
    context.eflags = 0x202;
    context.ebx = frame.ebx;
    context.ebp = frame.ebp;
    context.esi = frame.esi;
    context.edi = frame.edi;
    // As the call would have returned: its arguments popped as its convention pops them.
    context.esp = frame.esp + frame.slot->pop_bytes;
    context.eip = frame.eip;
    return context;
}

}  // namespace qev::image
