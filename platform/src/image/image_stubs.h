// The boundary stubs that the image calls in place of the emulation's routines, made once for
// each routine and name for as long as the process lives, whatever the image's machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/src/image/image_call.h"

namespace qev::image {

// Writes the stub of `stub_size` bytes for `request` at `at`.
using StubWriter = void (*)(uint8_t* at, const BoundaryRequest& request);
// The stubs for `requests`: those made before, and fresh ones written by `write` (one at a time,
// under the stubs' lock).
std::vector<void*> MakeBoundaryStubs(const std::vector<BoundaryRequest>& requests, size_t stub_size,
                                     StubWriter write);

}  // namespace qev::image
