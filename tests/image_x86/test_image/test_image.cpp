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

#include "tests/support/test_image_parts.h"

namespace {

LONG MendAndContinue(PEXCEPTION_POINTERS pointers) {
    pointers->ContextRecord->Ecx = ULONG(ULONG_PTR(&g_spare));
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

extern "C" {

LONG NTAPI MixedConventions(LONG a, LONG b, LONG c) {
    const LONG fast = TestFast(a, b, c);
    const LONG plain = TestCdecl(c, a);
    return fast * 1000 + plain + a * b * c;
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
