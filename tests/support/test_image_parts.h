// What the tests' own x64 and x86 kernel images share: the trace helpers, the accesses that fault,
// the calls of the kernel's memory routines, and the routines whose source is the same on either
// machine. Included by each after the DDK headers, its imports of QEVTEST.SYS (TestRaise,
// TestCallBack, TestSum6, TestData) and its FaultSeen and RecordFault. Routines take and return
// LONG_PTR where the x64 image's are 64 bits wide and the x86 image's 32; NTAPI makes the
// routines the system calls stdcall on x86 and changes nothing on x64.
#pragma once

namespace {

void Append(char* trace, char c) {
    while (*trace != '\0') {
        ++trace;
    }
    trace[0] = c;
    trace[1] = '\0';
}

LONG Note(char* trace, char c, LONG verdict) {
    Append(trace, c);
    return verdict;
}

// The accesses that fault, each in a function of its own: this compiler's scope tables cover the
// calls inside a __try, not the loads and stores of the guarded block itself.
__declspec(noinline) LONG Load(volatile LONG* pointer) {
    return *pointer;
}
__declspec(noinline) void Store(volatile LONG* pointer, LONG value) {
    *pointer = value;
}

// The kernel's memcpy, memmove, memset (0x5A) or memcmp (which: 0 to 3), called from the caller's
// own frame (inlined), so that a fault in the routine is met at the caller's call. memcmp's answer
// is 0 for equal, 1 for not.
__forceinline LONG MemoryRoutine(ULONG which, PVOID destination, const VOID* source,
                                 SIZE_T length) {
    switch (which) {
        case 0:
            memcpy(destination, source, length);
            return 0;
        case 1:
            memmove(destination, source, length);
            return 0;
        case 2:
            memset(destination, 0x5A, length);
            return 0;
        default:
            return memcmp(destination, source, length) == 0 ? 0 : 1;
    }
}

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

LONG FaultInFilter(volatile LONG* pointer) {
    return *pointer;
}

}  // namespace

extern "C" {

LONG_PTR NTAPI SumTwice(LONG_PTR a, LONG_PTR b, LONG_PTR c, LONG_PTR d, LONG_PTR e, LONG_PTR f) {
    // a and b live across both calls, in registers the boundary must keep, and the stack
    // pointer must come back from each call where the convention puts it.
    const LONG_PTR first = TestSum6(a, b, c, d, e, f);
    const LONG_PTR second = TestSum6(f, e, d, c, b, a * 2);
    return first * 1000 + second + a * b;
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

KIRQL NTAPI ReadIrql(VOID) {
    return KeGetCurrentIrql();
}

__declspec(noinline) void Fill(char* bytes, ULONG length, char value) {
    for (ULONG i = 0; i < length; ++i) {
        reinterpret_cast<volatile char*>(bytes)[i] = value;
    }
}

// About 1 KiB of stack a level.
LONG_PTR NTAPI Recurse(LONG_PTR depth) {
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

LONG_PTR NTAPI CallBackTarget(LONG_PTR kind) {
    LONG_PTR result;
    __try {
        TestRaise(ULONG(kind));
        result = 5;
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        result = 6;
    }
    return result;
}

LONG_PTR NTAPI ThroughCallBack(LONG_PTR kind) {
    return TestCallBack(reinterpret_cast<PVOID>(&CallBackTarget), kind) * 10;
}

LONG_PTR NTAPI UnguardedNull(LONG_PTR) {
    return Unguarded(nullptr);
}

LONG_PTR NTAPI CallBackUnguarded(VOID) {
    return TestCallBack(reinterpret_cast<PVOID>(&UnguardedNull), 0) * 10;
}

LONG_PTR NTAPI Relocated(VOID) {
    if (g_pointer != &g_value) {
        return -1;
    }
    return g_getters[0]() * 100 + g_getters[1]() * 10 + *g_pointer;
}

LONG NTAPI ReadData(LONG value) {
    TestData = value;
    return TestData + 1;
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

}  // extern "C"
