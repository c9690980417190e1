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
#include "tests/support/test_image_parts.h"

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

extern "C" {

LONG64 SumTwice(LONG64 a, LONG64 b, LONG64 c, LONG64 d, LONG64 e, LONG64 f) {
    // a and b live across both calls, in registers the boundary must keep.
    const LONG64 first = TestSum6(a, b, c, d, e, f);
    const LONG64 second = TestSum6(f, e, d, c, b, a * 2);
    return first * 1000 + second + a * b;
}

LONG GuardedRaise(ULONG kind) {
    LONG result = 0;
    __try {
        TestRaise(kind);
        result = 1;
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        result = LONG(GetExceptionCode());
    }
    return result;
}

LONG GuardedRead(volatile LONG* pointer, FaultSeen* seen) {
    __try {
        return Load(pointer);
    } __except (RecordFault(GetExceptionInformation(), seen)) {
        return -1;
    }
}

LONG UnguardedCopy(PVOID destination, const VOID* source, SIZE_T length) {
    memcpy(destination, source, length);
    return 0;
}

// The kernel's memory routines (MemoryRoutine), on addresses the test gives: a fault in one
// reaches this handler.
LONG GuardedMemory(ULONG which, PVOID destination, const VOID* source, SIZE_T length,
                   FaultSeen* seen) {
    __try {
        return MemoryRoutine(which, destination, source, length);
    } __except (RecordFault(GetExceptionInformation(), seen)) {
        return -1;
    }
}

LONG GuardedWrite(volatile LONG* pointer, FaultSeen* seen) {
    __try {
        Store(pointer, 77);
        return 0;
    } __except (RecordFault(GetExceptionInformation(), seen)) {
        return -1;
    }
}

LONG NestedScopes(volatile LONG* pointer, char* trace) {
    __try {
        __try {
            __try {
                Store(pointer, 1);
            } __except (Note(trace, 'd', EXCEPTION_CONTINUE_SEARCH)) {
                Append(trace, 'X');
            }
        } __finally {
            Append(trace, AbnormalTermination() ? 'F' : 'f');
        }
    } __except (Note(trace, 'a', EXCEPTION_EXECUTE_HANDLER)) {
        Append(trace, 'E');
    }
    Append(trace, 'R');
    return 0;
}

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

KIRQL ReadIrql(VOID) {
    return KeGetCurrentIrql();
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

__declspec(noinline) void Fill(char* bytes, ULONG length, char value) {
    for (ULONG i = 0; i < length; ++i) {
        reinterpret_cast<volatile char*>(bytes)[i] = value;
    }
}

// About 1 KiB of stack a level.
LONG64 Recurse(LONG64 depth) {
    char buffer[1000];
    Fill(buffer, sizeof buffer, char(depth));
    if (depth == 0) {
        return 0;
    }
    return Recurse(depth - 1) + (buffer[999] == char(depth) ? 1 : 100);
}

__declspec(noinline) LONG Unguarded(volatile LONG* pointer) {
    return *pointer + 1;
}

LONG CallsUnguarded(volatile LONG* pointer) {
    return Unguarded(pointer) * 2;
}

LONG64 CallBackTarget(LONG64 kind) {
    LONG64 result;
    __try {
        TestRaise(ULONG(kind));
        result = 5;
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        result = 6;
    }
    return result;
}

LONG64 ThroughCallBack(LONG64 kind) {
    return TestCallBack(reinterpret_cast<PVOID>(&CallBackTarget), kind) * 10;
}

LONG64 UnguardedNull(LONG64) {
    return Unguarded(nullptr);
}

LONG64 CallBackUnguarded(VOID) {
    return TestCallBack(reinterpret_cast<PVOID>(&UnguardedNull), 0) * 10;
}

}  // extern "C"

namespace {

LONG g_value = 42;
// Absolute addresses in data: what base relocations fix when the image moves.
LONG* volatile g_pointer = &g_value;
LONG GetOne() {
    return 1;
}
LONG GetTwo() {
    return 2;
}
LONG (*volatile g_getters[2])() = {GetOne, GetTwo};

LONG g_spare = 1234;

LONG MendAndContinue(PEXCEPTION_POINTERS pointers) {
    pointers->ContextRecord->Rcx = ULONG64(&g_spare);
    return EXCEPTION_CONTINUE_EXECUTION;
}

LONG FaultInFilter(volatile LONG* pointer) {
    return *pointer;
}

}  // namespace

extern "C" {

LONG64 Relocated(VOID) {
    if (g_pointer != &g_value) {
        return -1;
    }
    return g_getters[0]() * 100 + g_getters[1]() * 10 + *g_pointer;
}

LONG ReadData(LONG value) {
    TestData = value;
    return TestData + 1;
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

LONG FaultingFilter(volatile LONG* pointer) {
    __try {
        Store(pointer, 3);
    } __except (FaultInFilter(nullptr)) {
        return -1;
    }
    return 0;
}

__declspec(noinline) LONG Quotient(LONG a, LONG b) {
    return a / b;
}

LONG Divide(LONG a, LONG b) {
    __try {
        return Quotient(a, b);
    } __except (GetExceptionCode() == STATUS_INTEGER_DIVIDE_BY_ZERO ? EXCEPTION_EXECUTE_HANDLER
                                                                    : EXCEPTION_CONTINUE_SEARCH) {
        return -7;
    }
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
