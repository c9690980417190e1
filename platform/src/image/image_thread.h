// What a thread needs to call into the image, whatever the image's machine: its own stack with
// a guard beneath, a signal stack for the guard's fault, and where the report of an abandoned
// call goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qev::image {

constexpr size_t kImagePage = 4096;

// A thread's image stack: the guard from guard_low, the stack from stack_low to stack_high.
struct GuardedStack {
    void* mapping = nullptr;
    size_t bytes = 0;
    uintptr_t guard_low = 0;
    uintptr_t stack_low = 0;
    uintptr_t stack_high = 0;
};
// Where a stack lies, [low, high): every read of it (an unwind, a walk of its frames) is checked
// against it.
struct StackBounds {
    uintptr_t low = 0;
    uintptr_t high = 0;
    bool Holds(uintptr_t address, uintptr_t length) const {
        return address >= low && address <= high && length <= high - address;
    }
};

// Of the size set (SetImageStackSize); stops the process if none can be mapped.
GuardedStack MapImageStack();
void UnmapImageStack(const GuardedStack& stack);

// The guard is met by a thread whose stack is used up: its handler needs a stack of its own.
// Gives the thread one if it has none; returns it, or null if the thread had one already.
void* MapSignalStack();
void UnmapSignalStack(void* alt);

// The thread's own stack, [low, high); false if it cannot be learnt.
bool ThreadStackRange(uintptr_t* low, uintptr_t* high);

// The report of an abandoned call, to the sink set or else to the machine's violations.
void SendImageReport(const std::string& report);

}  // namespace qev::image
