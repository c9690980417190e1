// A small x64 kernel image of the tests' own, built with the toolchain and flags of the driver's
// Windows build: structured exceptions in the shapes the driver uses and a few more, CR8 reads
// and writes, calls out to imported services (of a module of the tests, QEVTEST.SYS) and back,
// pointers that base relocations fix, and a deep stack. Its entry point writes the addresses of
// its routines into the table that the test hands it (routines.h).
#include <intrin.h>
#include <stddef.h>

// x64 keeps the IRQL in CR8; wdm.h reads and writes it through intrinsics that this compiler
// declares (in these shapes) but does not provide.
extern "C" __inline unsigned long __readcr8(void) {
    unsigned __int64 value;
    __asm__ __volatile__("mov %%cr8, %0" : "=r"(value));
    return (unsigned long)value;
}
extern "C" __inline void __writecr8(unsigned int value) {
    __asm__ __volatile__("mov %0, %%cr8" : : "r"((unsigned __int64)value) : "memory");
}

// This DDK tests a name it does not define.
#ifndef NTDDI_WINVISTA
#define NTDDI_WINVISTA NTDDI_VISTA
#endif
// As the driver's build has them: ntifs.h before ntddk.h.
#include <ntifs.h>

#include "routines.h"

extern "C" {
__declspec(dllimport) LONG64 TestSum6(LONG64 a, LONG64 b, LONG64 c, LONG64 d, LONG64 e, LONG64 f);
__declspec(dllimport) VOID TestRaise(ULONG kind);
__declspec(dllimport) LONG64 TestCallBack(PVOID routine, LONG64 argument);
__declspec(dllimport) KIRQL TestObserveIrql(VOID);
__declspec(dllimport) extern LONG TestData;
}

// What the compiler asks for in an image that uses floating point, and no C runtime gives here.
extern "C" int _fltused = 0;

namespace {

struct FaultSeen {
    ULONG code;
    ULONG flags;
    ULONG64 address;
    ULONG parameters;
    ULONG64 information0;
    ULONG64 information1;
    ULONG64 context_rip;
    ULONG64 context_rsp;
};

LONG RecordFault(PEXCEPTION_POINTERS pointers, FaultSeen* seen) {
    seen->code = pointers->ExceptionRecord->ExceptionCode;
    seen->flags = pointers->ExceptionRecord->ExceptionFlags;
    seen->address = ULONG64(pointers->ExceptionRecord->ExceptionAddress);
    seen->parameters = pointers->ExceptionRecord->NumberParameters;
    seen->information0 = pointers->ExceptionRecord->ExceptionInformation[0];
    seen->information1 = pointers->ExceptionRecord->ExceptionInformation[1];
    seen->context_rip = pointers->ContextRecord->Rip;
    seen->context_rsp = pointers->ContextRecord->Rsp;
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

#include "tests/support/test_image_parts.h"

namespace {

LONG MendAndContinue(PEXCEPTION_POINTERS pointers) {
    pointers->ContextRecord->Rcx = ULONG64(&g_spare);
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

extern "C" {

// Each level keeps floating-point and integer values across its call, in the nonvolatile
// registers its prologue saves, and holds a __finally.
__declspec(noinline) double Level(int depth, volatile LONG* pointer, char* trace, double x) {
    const double a = x * 1.5;
    const double b = x + 2.25;
    const double c = x * x;
    const double d = x - 7.0;
    const double e = x / 3.0;
    const double g = x * 0.125;
    const LONG64 k = depth * 7 + 3;
    const LONG64 m = depth * 11 + 5;
    double result = 0;
    __try {
        if (depth == 0) {
            Store(pointer, 1);
        } else {
            result = Level(depth - 1, pointer, trace, x + 1.0);
        }
    } __finally {
        Append(trace, char('0' + depth));
    }
    return result + a + b * c - d * e + g + double(k * m);
}

LONG64 DeepFrames(int depth, volatile LONG* pointer, char* trace, double* out) {
    // Live across the guarded call in xmm6-xmm15 and the nonvolatile integer registers: they
    // hold their values at the __except block only if every frame's saves are undone.
    const double keep1 = double(depth) * 3.25;
    const double keep2 = keep1 * keep1 + 0.5;
    const double keep3 = keep2 - keep1 / 4.0;
    const double keep4 = keep3 * 1.75;
    const LONG64 ikeep1 = depth * 13 + 1;
    const LONG64 ikeep2 = ikeep1 * ikeep1;
    LONG64 status = 0;
    double value = 0;
    __try {
        value = Level(depth, pointer, trace, 1.0);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = 1;
    }
    *out = value + keep1 + keep2 * keep3 + keep4;
    return status * 1000000 + ikeep1 + ikeep2;
}

LONG64 RaiseLowerIrql(KIRQL level) {
    KIRQL old;
    KeRaiseIrql(level, &old);
    const KIRQL inside = KeGetCurrentIrql();
    const KIRQL emulation = TestObserveIrql();
    KeLowerIrql(old);
    const KIRQL after = KeGetCurrentIrql();
    return LONG64(inside) | LONG64(emulation) << 8 | LONG64(old) << 16 | LONG64(after) << 24;
}

ULONG64 Cr8RegisterForms(ULONG64 level) {
    ULONG64 seen;
    __asm__ __volatile__(
        "mov %1, %%rbx\n\t"
        "mov %%rbx, %%cr8\n\t"
        "mov %%cr8, %%r13\n\t"
        "mov %%r13, %0\n\t"
        "xor %%r13d, %%r13d\n\t"
        "mov %%r13, %%cr8\n\t"
        : "=r"(seen)
        : "r"(level)
        : "rbx", "r13", "memory");
    return seen;
}

LONG64 Privileged(LONG64 which) {
    ULONG64 value = 0;
    switch (which) {
        case 0:
            __asm__ __volatile__("mov %%cr3, %0" : "=r"(value));
            break;
        case 1:
            __asm__ __volatile__("cli");
            break;
        case 2:
            // mov rax, cr8 with REX.X, which no compiler writes.
            __asm__ __volatile__(".byte 0x46, 0x0f, 0x20, 0xc0" : : : "rax");
            break;
        default:
            break;
    }
    return LONG64(value);
}

// The load is made through rcx, the register a filter can mend in the context.
__declspec(noinline) LONG LoadThroughRcx(volatile LONG* pointer) {
    LONG value;
    __asm__ __volatile__("movl (%%rcx), %0" : "=r"(value) : "c"(pointer) : "memory");
    return value;
}

LONG ContinueAfterFix(volatile LONG* pointer) {
    LONG value;
    __try {
        value = LoadThroughRcx(pointer);
    } __except (MendAndContinue(GetExceptionInformation())) {
        value = -1;
    }
    return value;
}

// In writable data, read as the entry point runs: the table's addresses come through base
// relocations too.
PVOID kRoutines[kRoutineCount] = {
    reinterpret_cast<PVOID>(&SumTwice),          reinterpret_cast<PVOID>(&GuardedRaise),
    reinterpret_cast<PVOID>(&GuardedRead),       reinterpret_cast<PVOID>(&GuardedWrite),
    reinterpret_cast<PVOID>(&NestedScopes),      reinterpret_cast<PVOID>(&DeepFrames),
    reinterpret_cast<PVOID>(&ReadIrql),          reinterpret_cast<PVOID>(&RaiseLowerIrql),
    reinterpret_cast<PVOID>(&Cr8RegisterForms),  reinterpret_cast<PVOID>(&Privileged),
    reinterpret_cast<PVOID>(&Recurse),           reinterpret_cast<PVOID>(&CallsUnguarded),
    reinterpret_cast<PVOID>(&ThroughCallBack),   reinterpret_cast<PVOID>(&Relocated),
    reinterpret_cast<PVOID>(&ReadData),          reinterpret_cast<PVOID>(&ContinueAfterFix),
    reinterpret_cast<PVOID>(&FaultingFilter),    reinterpret_cast<PVOID>(&Divide),
    reinterpret_cast<PVOID>(&CallBackUnguarded), reinterpret_cast<PVOID>(&GuardedMemory),
    reinterpret_cast<PVOID>(&UnguardedCopy),
};

NTSTATUS DriverEntry(PVOID* table, ULONG count) {
    if (count != kRoutineCount) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < count; ++i) {
        table[i] = kRoutines[i];
    }
    return STATUS_SUCCESS;
}

}  // extern "C"
