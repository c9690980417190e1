// The facts of a fault of the image and their report, whatever the image's machine.
#pragma once

#include <signal.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/src/image/exception_codes.h"
#include "platform/src/image/image_call.h"
#include "platform/src/image/image_signals.h"

namespace qev::image {

enum class FaultKind : uint8_t {
    kNone,
    kUnhandled,         // no handler of the image took the exception
    kStackOverflow,     // the image stack's guard was hit, or no room was left to dispatch
    kPrivileged,        // a privileged instruction the emulation does not serve
    kBadStack,          // x64: the frames could not be unwound
    kBadChain,          // x86: a registration record lies outside the stack or names no code
    kNestedFault,       // a filter or termination handler of the image failed in turn
    kHandlerAnswer,     // a handler answered what the dispatcher cannot do
    kForeignException,  // a service let a C++ exception other than a platform fault out
};

constexpr int kReportFrames = 12;

// What a report says, gathered where the fault is met (in a signal handler too: plain data).
struct FaultFacts {
    FaultKind kind = FaultKind::kNone;
    uint32_t code = 0;      // the exception's code
    uintptr_t pc = 0;       // where it happened (for a service's fault: the call's return address)
    uintptr_t address = 0;  // the address an access violation touched
    uintptr_t access = 0;   // 0 read, 1 write, 8 execute
    bool has_address = false;
    uint8_t instruction[15] = {};
    uint8_t instruction_length = 0;
    const char* service = nullptr;  // the service that raised it
    char detail[200] = {};
    uintptr_t frames[kReportFrames] = {};
    int frame_count = 0;
};
std::string DescribeFault(const FaultFacts& facts);
void SetDetail(FaultFacts* facts, const char* text);

// The image's name and offset for an address inside one, else the bare address.
std::string AddressName(uintptr_t address);

// The call out of the image that a memory service's fault belongs to: the innermost, when it is
// newer than the innermost call in (a service the image called), else none.
template <typename State>
auto ServiceCallOf(const State& state) -> decltype(state.import_frame) {
    if (state.import_frame == nullptr || state.entry == nullptr ||
        state.import_frame == state.entry->import_frame) {
        return nullptr;
    }
    return state.import_frame;
}

// The exception record of a fault met at `at`, from its signal: an access violation with its
// access (from the page fault's error code: 8 execute, 1 write, 0 read) and the address, which a
// general protection fault (a non-canonical address, a segment's limit) does not tell; an illegal
// instruction; a division by zero, an overflow or another arithmetic fault. Signal-safe.
template <typename Record, typename Word>
void RecordOfSignal(Record* record, int signal, const siginfo_t* info, Word at, Word error,
                    Word fault) {
    memset(record, 0, sizeof *record);
    record->address = at;
    switch (signal) {
        case SIGSEGV:
        case SIGBUS:
            record->code = kStatusAccessViolation;
            record->number_parameters = 2;
            record->information[0] = (error & 0x10) ? 8 : (error & 0x2) ? 1 : 0;
            record->information[1] = info->si_code == SI_KERNEL ? ~Word(0) : fault;
            break;
        case SIGILL:
            record->code = kStatusIllegalInstruction;
            break;
        case SIGFPE:
            record->code = info->si_code == FPE_INTDIV   ? kStatusIntegerDivideByZero
                           : info->si_code == FPE_INTOVF ? kStatusIntegerOverflow
                                                         : kStatusFloatInvalidOperation;
            break;
        default:
            break;
    }
}

// The access violation of a memory service's fault, raised at the image's call `at`; the thread
// leaves the service, and its call, behind. In a signal handler: plain data only.
template <typename State, typename Frame, typename Record, typename Word>
void TakeServiceFault(State* state, Frame* frame, Record* record, Word at, Word error,
                      const siginfo_t* info, Word fault) {
    RecordOfSignal(record, SIGSEGV, info, at, error, fault);
    t_in_memory_service = false;
    t_faulted_service = frame->slot->name;
    state->import_frame = frame->previous;
}

// The facts of an exception that the trap handler found in a memory service: named after the
// service, with what it touched. Run once the handler has returned.
void NameFaultedService(FaultFacts* facts);

}  // namespace qev::image
