// The boundary stubs that the image calls in place of the emulation's routines, made once for
// each routine and name for as long as the process lives, whatever the image's machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <ntddk.h>
#include "platform/src/image/image_machine.h"

namespace qev::image {

// Writes the stub of `stub_size` bytes for `request` at `at`, naming `slot`, which lives as long
// as the stub and holds the request's routine, module and name.
using StubWriter = void (*)(uint8_t* at, ServiceSlot* slot, const BoundaryRequest& request);
// The stubs for `requests`: those made before, and fresh ones written by `write` (one at a time,
// under the stubs' lock).
std::vector<void*> MakeBoundaryStubs(const std::vector<BoundaryRequest>& requests, size_t stub_size,
                                     StubWriter write);

// Calls a service for the image (`call`, its value to `value`), catching what it throws: a C++
// exception may not cross the image's frames. Returns null, or what the fault was, with
// `foreign` set for one that is no platform fault.
template <typename Call>
const char* CallCatchingFaults(Call call, uint64_t* value, bool* foreign) {
    try {
        *value = call();
    } catch (const PlatformFault& caught) {
        return caught.What != nullptr ? caught.What : "a platform fault";
    } catch (...) {
        *foreign = true;
        return "a C++ exception that is no platform fault";
    }
    return nullptr;
}

}  // namespace qev::image
