// A small x86 kernel image of the tests' own, built with the toolchain and flags of the driver's
// Windows build: frame-based structured exceptions in the shapes the driver uses and a few more,
// calls out to imported services of each x86 convention (of a module of the tests, QEVTEST.SYS,
// and the HAL's) and back, pointers that base relocations fix, and a deep stack. Its entry point
// writes the addresses of its routines into the table that the test hands it (routines.h).
#include <intrin.h>
#include <stddef.h>

// This DDK tests a name it does not define.
#ifndef NTDDI_WINVISTA
#define NTDDI_WINVISTA NTDDI_VISTA
#endif
// As the driver's build has them: ntifs.h before ntddk.h.
#include <ntifs.h>

#include "routines.h"
#include "tests/support/test_image_parts.h"

extern "C" {
__declspec(dllimport) LONG NTAPI TestSum6(LONG a, LONG b, LONG c, LONG d, LONG e, LONG f);
__declspec(dllimport) VOID NTAPI TestRaise(ULONG kind);
__declspec(dllimport) LONG NTAPI TestCallBack(PVOID routine, LONG argument);
__declspec(dllimport) LONG FASTCALL TestFast(LONG a, LONG b, LONG c);
__declspec(dllimport) LONG __cdecl TestCdecl(LONG a, LONG b);
__declspec(dllimport) extern LONG TestData;
}

namespace {

struct FaultSeen {
    ULONG code;
    ULONG flags;
    ULONG address;
    ULONG parameters;
    ULONG information0;
    ULONG information1;
    ULONG context_eip;
    ULONG context_esp;
};

LONG RecordFault(PEXCEPTION_POINTERS pointers, FaultSeen* seen) {
    seen->code = pointers->ExceptionRecord->ExceptionCode;
    seen->flags = pointers->ExceptionRecord->ExceptionFlags;
    seen->address = ULONG(ULONG_PTR(pointers->ExceptionRecord->ExceptionAddress));
    seen->parameters = pointers->ExceptionRecord->NumberParameters;
    seen->information0 = ULONG(pointers->ExceptionRecord->ExceptionInformation[0]);
    seen->information1 = ULONG(pointers->ExceptionRecord->ExceptionInformation[1]);
    seen->context_eip = pointers->ContextRecord->Eip;
    seen->context_esp = pointers->ContextRecord->Esp;
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

extern "C" {

LONG NTAPI SumTwice(LONG a, LONG b, LONG c, LONG d, LONG e, LONG f) {
    // a and b live across both calls, in registers the boundary must keep, and the stack
    // pointer must come back from each call where the convention puts it.
    const LONG first = TestSum6(a, b, c, d, e, f);
    const LONG second = TestSum6(f, e, d, c, b, a * 2);
    return first * 1000 + second + a * b;
}

LONG NTAPI MixedConventions(LONG a, LONG b, LONG c) {
    const LONG fast = TestFast(a, b, c);
    const LONG plain = TestCdecl(c, a);
    return fast * 1000 + plain + a * b * c;
}

LONG NTAPI GuardedRaise(ULONG kind) {
    LONG result = 0;
    __try {
        TestRaise(kind);
        result = 1;
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        result = LONG(GetExceptionCode());
    }
    return result;
}

LONG NTAPI GuardedRead(volatile LONG* pointer, FaultSeen* seen) {
    __try {
        return Load(pointer);
    } __except (RecordFault(GetExceptionInformation(), seen)) {
        return -1;
    }
}

LONG NTAPI UnguardedCopy(PVOID destination, const VOID* source, SIZE_T length) {
    memcpy(destination, source, length);
    return 0;
}

// The kernel's memory routines (MemoryRoutine), on addresses the test gives: a fault in one
// reaches this handler.
LONG NTAPI GuardedMemory(ULONG which, PVOID destination, const VOID* source, SIZE_T length,
                         FaultSeen* seen) {
    __try {
        return MemoryRoutine(which, destination, source, length);
    } __except (RecordFault(GetExceptionInformation(), seen)) {
        return -1;
    }
}

LONG NTAPI GuardedWrite(volatile LONG* pointer, FaultSeen* seen) {
    __try {
        Store(pointer, 77);
        return 0;
    } __except (RecordFault(GetExceptionInformation(), seen)) {
        return -1;
    }
}

LONG NTAPI NestedScopes(volatile LONG* pointer, char* trace) {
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

__declspec(noinline) LONG InnerDeclines(volatile LONG* pointer, char* trace) {
    LONG result = 0;
    __try {
        __try {
            Store(pointer, 2);
            result = 1;
        } __except (Note(trace, 'i', EXCEPTION_CONTINUE_SEARCH)) {
            Append(trace, 'X');
        }
    } __finally {
        Append(trace, AbnormalTermination() ? 'F' : 'f');
    }
    return result;
}

LONG NTAPI CrossFrames(volatile LONG* pointer, char* trace) {
    LONG result = 0;
    __try {
        result = InnerDeclines(pointer, trace);
    } __except (Note(trace, 'o',
                     GetExceptionCode() == STATUS_ACCESS_VIOLATION ? EXCEPTION_EXECUTE_HANDLER
                                                                   : EXCEPTION_CONTINUE_SEARCH)) {
        Append(trace, 'E');
        result = -1;
    }
    Append(trace, 'R');
    return result;
}

// Each level keeps integer values across its call, in the registers its prologue saves, and
// holds a __finally.
__declspec(noinline) LONG Level(int depth, volatile LONG* pointer, char* trace) {
    const LONG k = depth * 7 + 3;
    const LONG m = depth * 11 + 5;
    LONG result = 0;
    __try {
        if (depth == 0) {
            Store(pointer, 1);
        } else {
            result = Level(depth - 1, pointer, trace);
        }
    } __finally {
        Append(trace, char('0' + depth));
    }
    return result + k * m;
}

LONG NTAPI DeepFrames(int depth, volatile LONG* pointer, char* trace) {
    // Live across the guarded call: they hold their values at the __except block only if the
    // frame is its own again there.
    const LONG keep1 = depth * 13 + 1;
    const LONG keep2 = keep1 * keep1;
    LONG status = 0;
    __try {
        Level(depth, pointer, trace);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = 1;
    }
    return status * 1000000 + keep1 + keep2;
}

KIRQL NTAPI ReadIrql(VOID) {
    return KeGetCurrentIrql();
}

LONG NTAPI RaiseLowerIrql(KIRQL level) {
    KIRQL old;
    KeRaiseIrql(level, &old);
    const KIRQL inside = KeGetCurrentIrql();
    KeLowerIrql(old);
    const KIRQL after = KeGetCurrentIrql();
    return LONG(inside) | LONG(old) << 8 | LONG(after) << 16;
}

LONG NTAPI SpinLock(PKSPIN_LOCK lock) {
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    const KIRQL inside = KeGetCurrentIrql();
    KeReleaseSpinLock(lock, old);
    return LONG(inside) | LONG(old) << 8 | LONG(KeGetCurrentIrql()) << 16;
}

LONG NTAPI Privileged(LONG which) {
    ULONG value = 0;
    switch (which) {
        case 0:
            __asm__ __volatile__("mov %%cr3, %0" : "=r"(value));
            break;
        case 1:
            __asm__ __volatile__("cli");
            break;
        case 2:
            __asm__ __volatile__("inb $0x60, %%al" : : : "eax");
            break;
        default:
            break;
    }
    return LONG(value);
}

__declspec(noinline) void Fill(char* bytes, ULONG length, char value) {
    for (ULONG i = 0; i < length; ++i) {
        reinterpret_cast<volatile char*>(bytes)[i] = value;
    }
}

// About 1 KiB of stack a level.
LONG NTAPI Recurse(LONG depth) {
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

LONG NTAPI CallsUnguarded(volatile LONG* pointer) {
    return Unguarded(pointer) * 2;
}

LONG NTAPI CallBackTarget(LONG kind) {
    LONG result;
    __try {
        TestRaise(ULONG(kind));
        result = 5;
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        result = 6;
    }
    return result;
}

LONG NTAPI ThroughCallBack(LONG kind) {
    return TestCallBack(reinterpret_cast<PVOID>(&CallBackTarget), kind) * 10;
}

LONG NTAPI UnguardedNull(LONG) {
    return Unguarded(nullptr);
}

LONG NTAPI CallBackUnguarded(VOID) {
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
    pointers->ContextRecord->Ecx = ULONG(ULONG_PTR(&g_spare));
    return EXCEPTION_CONTINUE_EXECUTION;
}

LONG FaultInFilter(volatile LONG* pointer) {
    return *pointer;
}

}  // namespace

extern "C" {

LONG NTAPI Relocated(VOID) {
    if (g_pointer != &g_value) {
        return -1;
    }
    return g_getters[0]() * 100 + g_getters[1]() * 10 + *g_pointer;
}

LONG NTAPI ReadData(LONG value) {
    TestData = value;
    return TestData + 1;
}

// The load is made through ecx, the register a filter can mend in the context.
__declspec(noinline) LONG LoadThroughEcx(volatile LONG* pointer) {
    LONG value;
    __asm__ __volatile__("movl (%%ecx), %0" : "=r"(value) : "c"(pointer) : "memory");
    return value;
}

LONG NTAPI ContinueAfterFix(volatile LONG* pointer) {
    LONG value;
    __try {
        value = LoadThroughEcx(pointer);
    } __except (MendAndContinue(GetExceptionInformation())) {
        value = -1;
    }
    return value;
}

LONG NTAPI FaultingFilter(volatile LONG* pointer) {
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

LONG NTAPI Divide(LONG a, LONG b) {
    __try {
        return Quotient(a, b);
    } __except (GetExceptionCode() == STATUS_INTEGER_DIVIDE_BY_ZERO ? EXCEPTION_EXECUTE_HANDLER
                                                                    : EXCEPTION_CONTINUE_SEARCH) {
        return -7;
    }
}

// Try levels entered and left many times: the frame's level must be where the code is when the
// last round faults.
LONG NTAPI FinallyInLoop(LONG count, volatile LONG* pointer, char* trace) {
    LONG rounds = 0;
    __try {
        for (LONG i = 0; i < count; ++i) {
            __try {
                Store(i + 1 == count ? pointer : &g_spare, i);
                ++rounds;
            } __finally {
                Append(trace, AbnormalTermination() ? 'F' : 'f');
            }
        }
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        Append(trace, 'E');
    }
    return rounds;
}

// In writable data, read as the entry point runs: the table's addresses come through base
// relocations too.
PVOID kRoutines[kRoutineCount] = {
    reinterpret_cast<PVOID>(&SumTwice),          reinterpret_cast<PVOID>(&MixedConventions),
    reinterpret_cast<PVOID>(&GuardedRaise),      reinterpret_cast<PVOID>(&GuardedRead),
    reinterpret_cast<PVOID>(&GuardedWrite),      reinterpret_cast<PVOID>(&NestedScopes),
    reinterpret_cast<PVOID>(&CrossFrames),       reinterpret_cast<PVOID>(&DeepFrames),
    reinterpret_cast<PVOID>(&ReadIrql),          reinterpret_cast<PVOID>(&RaiseLowerIrql),
    reinterpret_cast<PVOID>(&SpinLock),          reinterpret_cast<PVOID>(&Privileged),
    reinterpret_cast<PVOID>(&Recurse),           reinterpret_cast<PVOID>(&CallsUnguarded),
    reinterpret_cast<PVOID>(&ThroughCallBack),   reinterpret_cast<PVOID>(&Relocated),
    reinterpret_cast<PVOID>(&ReadData),          reinterpret_cast<PVOID>(&ContinueAfterFix),
    reinterpret_cast<PVOID>(&FaultingFilter),    reinterpret_cast<PVOID>(&Divide),
    reinterpret_cast<PVOID>(&CallBackUnguarded), reinterpret_cast<PVOID>(&FinallyInLoop),
    reinterpret_cast<PVOID>(&GuardedMemory),     reinterpret_cast<PVOID>(&UnguardedCopy),
};

NTSTATUS NTAPI DriverEntry(PVOID* table, ULONG count) {
    if (count != kRoutineCount) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < count; ++i) {
        table[i] = kRoutines[i];
    }
    return STATUS_SUCCESS;
}

}  // extern "C"
