// The facts of a fault of the image, their report, and the dispatch of a fault the trap handler
// met, written once for both machines.
#include "platform/src/image/image_fault.h"

#include <cstdio>

#include "platform/src/image/image_machine.h"
#include "platform/src/image/pe_image.h"
#include "platform/src/machine_impl.h"

namespace qev::image {

namespace {

// What the emulation makes of a privileged instruction of the image.
#if defined(__i386__)
constexpr const char* kPrivilegedServed = "the emulation serves none on x86";
#else
constexpr const char* kPrivilegedServed = "the emulation serves only mov to and from CR8";
#endif

}  // namespace

// An empty answer from ImageAddressText selects the bare hexadecimal form, as 0x1000. The cast is
// needed because uintptr_t is 32 bits wide on x86, while %llx reads 64.
std::string AddressName(uintptr_t address) {
    std::string name = ImageAddressText(address);
    return name.empty() ? Format("0x%llx", static_cast<unsigned long long>(address)) : name;
}

// Truncates to the array: at most 199 characters and the terminator are kept. A null text becomes
// an empty detail, and passing the text through "%s" keeps a percent sign in it from being read as
// a format.
void SetDetail(FaultFacts* facts, const char* text) {
    snprintf(facts->detail, sizeof facts->detail, "%s", text != nullptr ? text : "");
}

FaultFacts FactsOf(const ExceptionRecord& record, const MachineContext& context) {
    FaultFacts facts;
    facts.code = record.code;
    facts.pc = ProgramCounter(context);
    // The two information words are meaningful only for an access violation that carries both. For
    // other codes, access and address stay 0 and has_address stays false.
    if (record.code == kStatusAccessViolation && record.number_parameters >= 2) {
        facts.access = record.information[0];
        facts.address = record.information[1];
        // All ones is the mark RecordOfSignal leaves when the fault did not tell its address, so
        // it must not be reported as one.
        facts.has_address = record.information[1] != ~uintptr_t(0);
    }
    return facts;
}

// Takes what TakeServiceFault left in the thread's t_faulted_service. It needs the access and
// address that FactsOf fills in, and it builds strings, which a signal handler must not do.
void NameFaultedService(FaultFacts* facts) {
    if (t_faulted_service == nullptr) {
        return;
    }
    facts->service = t_faulted_service;
    // Cleared once taken, or the thread's next fault in the image's own code would be blamed on
    // this service too.
    t_faulted_service = nullptr;
    const std::string what =
        facts->has_address
            ? Format("an access violation %s 0x%llx", facts->access == 1 ? "writing" : "reading",
                     static_cast<unsigned long long>(facts->address))
            : std::string("an access violation (a general protection fault)");
    SetDetail(facts, what.c_str());
}

std::string DescribeFault(const FaultFacts& facts) {
    const std::string where = AddressName(facts.pc);
    std::string exception;
    // A service's access violation is already spelled out in detail by NameFaultedService, so only
    // the code is given here and the report does not say it twice.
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
    // Each kind has its case and there is no default: a kind added without one would leave the
    // text empty but for the frames.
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
            // Shows at most six bytes, and no more than were recorded: a length of 3 holding 0f 22
            // c0 prints as "0f 22 c0".
            for (unsigned i = 0; i < facts.instruction_length && i < 6; ++i) {
                bytes += Format("%s%02x", i == 0 ? "" : " ", facts.instruction[i]);
            }
            text = Format("privileged instruction at %s (bytes %s): %s", where.c_str(),
                          bytes.c_str(), kPrivilegedServed);
            break;
        }
        case FaultKind::kNestedFault:
            text = Format(
                "while exception %s at %s was dispatched, a filter or termination "
                "handler of the image failed",
                exception.c_str(), where.c_str());
            break;
        // These three kinds share one sentence that detail completes, so whoever reports them must
        // set detail to a clause that can follow the comma.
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
    // The frames are joined in recorded order, starting from the faulting context: three of them
    // read "a <- b <- c".
    if (facts.frame_count > 0) {
        text += "; frames:";
        for (int i = 0; i < facts.frame_count; ++i) {
            // A frame outside the loaded images has no PeImage to name it and falls back to
            // AddressName.
            const PeImage* image = FindLoadedImage(facts.frames[i]);
            text += (i == 0 ? " " : " <- ") + (image != nullptr ? image->NameOf(facts.frames[i])
                                                                : AddressName(facts.frames[i]));
        }
    }
    return text;
}

}  // namespace qev::image

// A fault in the image, after its trap handler returned: dispatched to the image's own handlers.
extern "C" __attribute__((visibility("hidden"))) void qev_DispatchTrap(
    qev::image::ExceptionRecord* record, qev::image::MachineContext* context) {
    // These facts live in this function's frame and are passed on by pointer. That holds because
    // DispatchException never returns, so the frame is not left by a return while they are in use.
    qev::image::FaultFacts origin = qev::image::FactsOf(*record, *context);
    // Done before dispatching, since the image's handlers may call services that fault in turn and
    // overwrite the thread's record.
    qev::image::NameFaultedService(&origin);
    qev::image::DispatchException(record, context, &origin);
}
