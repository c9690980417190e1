// The C++ side of the boundary that every call of the image out to the emulation goes through,
// written once for both machines: the service called, and a platform fault it raised dispatched
// in the image from the call.
#include "platform/src/image/image_machine.h"
#include "platform/src/image/image_stubs.h"

namespace qev::image {

namespace {

// A service's platform fault, raised as an access violation at the image's call.
[[noreturn]] void RaiseFromService(const ServiceSlot* slot, const ImportFrame* frame,
                                   const char* what, bool foreign) {
    ExceptionRecord record{};
    record.code = kStatusAccessViolation;
    record.address = ReturnAddress(*frame);
    record.number_parameters = 2;
    MachineContext context = ContextAtCall(*frame);
    FaultFacts origin;
    origin.code = record.code;
    origin.pc = ReturnAddress(*frame);
    origin.service = slot->name;
    SetDetail(&origin, what);
    if (foreign) {
        origin.kind = FaultKind::kForeignException;
        Bugcheck(&origin, context);
    }
    DispatchException(&record, &context, &origin);
}

}  // namespace

}  // namespace qev::image

using qev::image::ImportFrame;
using qev::image::ServiceSlot;
using qev::image::t_image;

// Calls the service for the image. Frames are left by the dispatcher's jumps, so nothing here
// needs destroying once the catch has ended.
extern "C" __attribute__((visibility("hidden"))) uint64_t qev_ImportBoundary(
    const ServiceSlot* slot, ImportFrame* frame) {
    frame->previous = t_image.import_frame;
    t_image.import_frame = frame;
    bool foreign = false;
    uint64_t value = 0;
    const char* fault = qev::image::CallCatchingFaults(
        [slot, frame] { return qev_image_call_service(slot, frame); }, &value, &foreign);
    t_image.import_frame = frame->previous;
    if (fault == nullptr) [[likely]] {
        return value;
    }
    qev::image::RaiseFromService(slot, frame, fault, foreign);
}
