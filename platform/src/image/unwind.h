// The x64 unwinder, from the unwind data format: one frame of a loaded image undone from its
// function's UNWIND_INFO (.xdata), or from the epilogue it stands in, reading the stack only
// inside the bounds it is given. It allocates nothing and takes no lock, so that the trap
// handler can walk the image's frames too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/src/image/image_thread.h"
#include "platform/src/image/pe_format.h"
#include "platform/src/image/x64_context.h"

namespace qev::image {

class PeImage;

// Checks a function's unwind information (and the chain behind it) at load, so that the
// unwinder may trust it: the codes and what they point at lie inside the image, every code is
// one it knows.
// `readable` says whether a range of RVAs can be read once the image is protected.
bool CheckFunctionUnwind(const uint8_t* image,
                         const std::function<bool(uint64_t rva, uint64_t length)>& readable,
                         const RuntimeFunction& function, std::string* why);

// One frame undone.
struct FrameStep {
    const RuntimeFunction* function = nullptr;  // null: a leaf, with no unwind data
    uint64_t establisher = 0;                   // the frame's establisher frame
    LanguageHandler handler = nullptr;          // of the requested kind, when the frame has one
    const void* handler_data = nullptr;
    bool in_epilogue = false;
};

enum class UnwindStatus {
    kOk,
    kNotInImage,   // the context's rip lies in no loaded image
    kStackBounds,  // a read fell outside the stack
    kMalformed,    // the unwind codes changed since the load checked them (a write into them)
};

// Undoes the frame of `context`'s rip, which lies in `image`: afterwards `context` holds the
// caller's rip, rsp and nonvolatile registers. `handler_flags` is kUnwFlagEHandler while an
// exception is dispatched and kUnwFlagUHandler while frames are unwound.
UnwindStatus UnwindFrame(const PeImage& image, uint8_t handler_flags, X64Context* context,
                         const StackBounds& bounds, FrameStep* step);

}  // namespace qev::image
