// The routines of the tests' own x86 kernel image, in the order its entry point writes their
// addresses into the table the test hands it. Shared by the image and the tests. Each is stdcall,
// as the system calls a driver's routines on x86.
#pragma once

enum TestImageRoutine {
    kSumTwice,           // (a, b, c, d, e, f): two imported stdcall calls
    kMixedConventions,   // (a, b, c): an imported fastcall and an imported C routine
    kGuardedRaise,       // (kind): an imported service that raises, inside __try/__except
    kGuardedRead,        // (pointer, seen): a read that may fault; the filter records the records
    kGuardedWrite,       // (pointer, seen): the same for a write
    kNestedScopes,       // (pointer, trace): __except declining, __finally, __except taking it
    kCrossFrames,        // (pointer, trace): a frame's filter declines, its caller's takes it
    kDeepFrames,         // (depth, pointer, trace): a fault deep down, frames with __finally
    kReadIrql,           // (): KeGetCurrentIrql, the HAL's
    kRaiseLowerIrql,     // (level): KeRaiseIrql and KeLowerIrql, the HAL's fastcall routines
    kSpinLock,           // (lock): KeAcquireSpinLock and KeReleaseSpinLock, the HAL's
    kPrivileged,         // (which): an instruction only the kernel may run
    kRecurse,            // (depth): a frame of about 1 KiB per level
    kCallsUnguarded,     // (pointer): a read with no handler anywhere
    kThroughCallBack,    // (kind): the image calls a service that calls back into the image
    kRelocated,          // (): reads through pointers that base relocations fix
    kReadData,           // (value): a data import, written then read
    kContinueAfterFix,   // (pointer): a filter mends the context and continues execution
    kFaultingFilter,     // (pointer): a filter that faults itself
    kDivide,             // (a, b): a division by zero taken by a filter on its code
    kCallBackUnguarded,  // (): the image calls back into a routine with no handler
    kFinallyInLoop,      // (count, pointer, trace): try levels entered and left in a loop
    kGuardedMemory,      // (which, destination, source, length, seen): memcpy and its kin
    kUnguardedCopy,      // (destination, source, length): memcpy with no handler anywhere
    kRoutineCount
};
