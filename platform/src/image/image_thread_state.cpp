// Each thread's image state where both machines keep it alike: the thread's own stack learnt,
// the calls into the image and out of it that a jump leaves behind forgotten, and who in the image
// called the service that is running.
#include "platform/src/image/image_machine.h"

namespace qev::image {

void LearnThreadStack() {
    uintptr_t low = 0;
    uintptr_t high = 0;
    if (ThreadStackRange(&low, &high)) {
        t_image.thread_low = low;
        t_image.thread_high = high;
    }
}

StackBounds BoundsForCurrentThread(uintptr_t sp) {
    if (t_image.thread_high == 0) {
        LearnThreadStack();
    }
    return BoundsFor(t_image, sp);
}

uintptr_t ImageCaller() {
    return t_image.import_frame != nullptr ? ReturnAddress(*t_image.import_frame) : 0;
}

void ForgetCallsBelow(uintptr_t sp) {
    ThreadImageState& state = t_image;
    const StackBounds bounds = BoundsFor(state, sp);
    auto below = [&](const void* record) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(record);
        return at >= bounds.low && at < sp;
    };
    while (state.entry != nullptr && below(state.entry)) {
        state.entry = state.entry->previous;
    }
    while (state.import_frame != nullptr && below(state.import_frame)) {
        state.import_frame = state.import_frame->previous;
    }
}

void ResumeContext(const MachineContext& context) {
    ForgetCallsBelow(StackPointer(context));
    qev_image_restore_context(&context);
}

}  // namespace qev::image
