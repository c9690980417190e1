// The facts of a fault of the image and their report, whatever the image's machine.
#pragma once

#include <signal.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/src/image/exception_codes.h"
#include "platform/src/image/image_call.h"
#include "platform/src/image/image_signals.h"
#include "platform/src/image/pe_image.h"
#include "platform/src/machine_impl.h"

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
template <typename Facts>
void NameFaultedService(Facts* facts) {
    if (t_faulted_service == nullptr) {
        return;
    }
    facts->service = t_faulted_service;
    t_faulted_service = nullptr;
    const std::string what =
        facts->has_address
            ? Format("an access violation %s 0x%llx", facts->access == 1 ? "writing" : "reading",
                     static_cast<unsigned long long>(facts->address))
            : std::string("an access violation (a general protection fault)");
    SetDetail(facts, what.c_str());
}

// The report of a fault: `pc` is where it happened, `privileged` what the emulation makes of a
// privileged instruction.
template <typename Facts>
std::string DescribeFaultOf(const Facts& facts, uintptr_t pc, const char* privileged) {
    const std::string where = AddressName(pc);
    std::string exception;
    if (facts.code == kStatusAccessViolation && facts.service == nullptr) {
        exception =
            facts.has_address
                ? Format("0x%08X, an access violation %s 0x%llx", facts.code,
                         facts.access == 1   ? "writing"
                         : facts.access == 8 ? "executing"
                                             : "reading",
                         static_cast<unsigned long long>(facts.address))
                : Format("0x%08X, an access violation (a general protection fault)", facts.code);
    } else {
        exception = Format("0x%08X", facts.code);
    }
    std::string text;
    switch (facts.kind) {
        case FaultKind::kUnhandled:
            text = facts.service != nullptr
                       ? Format(
                             "exception %s raised by the service %s (%s), called from %s, is "
                             "taken by no handler of the image",
                             exception.c_str(), facts.service, facts.detail, where.c_str())
                       : Format("exception %s at %s is taken by no handler of the image",
                                exception.c_str(), where.c_str());
            break;
        case FaultKind::kStackOverflow:
            text = Format("stack overflow at %s: the image's stack of %zu KiB is used up",
                          where.c_str(), ImageStackSize() / 1024);
            if (facts.has_address) {
                text += Format(" (its guard was hit at 0x%llx)",
                               static_cast<unsigned long long>(facts.address));
            }
            if (facts.detail[0] != '\0') {
                text += Format(": %s", facts.detail);
            }
            break;
        case FaultKind::kPrivileged: {
            std::string bytes;
            for (unsigned i = 0; i < facts.instruction_length && i < 6; ++i) {
                bytes += Format("%s%02x", i == 0 ? "" : " ", facts.instruction[i]);
            }
            text = Format("privileged instruction at %s (bytes %s): %s", where.c_str(),
                          bytes.c_str(), privileged);
            break;
        }
        case FaultKind::kNestedFault:
            text = Format(
                "while exception %s at %s was dispatched, a filter or termination "
                "handler of the image failed",
                exception.c_str(), where.c_str());
            break;
        case FaultKind::kBadStack:
        case FaultKind::kBadChain:
        case FaultKind::kHandlerAnswer:
            text = Format("while exception %s at %s was dispatched, %s", exception.c_str(),
                          where.c_str(), facts.detail);
            break;
        case FaultKind::kForeignException:
            text =
                Format("the service %s, called from %s, let %s out into the image",
                       facts.service != nullptr ? facts.service : "?", where.c_str(), facts.detail);
            break;
        case FaultKind::kNone:
            text = "no fault";
            break;
    }
    if (facts.frame_count > 0) {
        text += "; frames:";
        for (int i = 0; i < facts.frame_count; ++i) {
            const PeImage* image = FindLoadedImage(facts.frames[i]);
            text += (i == 0 ? " " : " <- ") + (image != nullptr ? image->NameOf(facts.frames[i])
                                                                : AddressName(facts.frames[i]));
        }
    }
    return text;
}

}  // namespace qev::image
