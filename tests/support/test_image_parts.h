// What the tests' own x64 and x86 kernel images share, included by each after the DDK headers:
// the trace helpers, the accesses that fault, and the calls of the kernel's memory routines.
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

}  // namespace
