// The routines of the tests' own kernel image, in the order its entry point writes their
// addresses into the table the test hands it. Shared by the image and the tests.
#pragma once

enum TestImageRoutine {
    kSumTwice,           // (a, b, c, d, e, f): two imported calls with stack arguments
    kGuardedRaise,       // (kind): an imported service that raises, inside __try/__except
    kGuardedRead,        // (pointer, seen): a read that may fault; the filter records the records
    kGuardedWrite,       // (pointer, seen): the same for a write
    kNestedScopes,       // (pointer, trace): __except declining, __finally, __except taking it
    kDeepFrames,         // (depth, pointer, trace, out): a fault deep down, frames with __finally
    kReadIrql,           // (): KeGetCurrentIrql, a read of CR8
    kRaiseLowerIrql,     // (level): KeRaiseIrql and KeLowerIrql, writes of CR8
    kCr8RegisterForms,   // (level): CR8 written from rbx and read into r13
    kPrivileged,         // (which): an instruction the emulation does not serve
    kRecurse,            // (depth): a frame of about 1 KiB per level
    kCallsUnguarded,     // (pointer): a read with no handler anywhere
    kThroughCallBack,    // (kind): the image calls a service that calls back into the image
    kRelocated,          // (): reads through pointers that base relocations fix
    kReadData,           // (value): a data import, written then read
    kContinueAfterFix,   // (pointer): a filter mends the context and continues execution
    kFaultingFilter,     // (pointer): a filter that faults itself
    kDivide,             // (a, b): a division by zero taken by a filter on its code
    kCallBackUnguarded,  // (): the image calls back into a routine with no handler
    kGuardedMemory,      // (which, destination, source, length, seen): memcpy and its kin
    kUnguardedCopy,      // (destination, source, length): memcpy with no handler anywhere
    kRoutineCount
};
