// The x64 image loader on arbitrary files: each is loaded or refused with a message, never a
// crash nor a read outside what it was given. A loaded one's functions are each unwound over a
// stack of the fuzzer's own, at a few addresses in each, and get their names.
//
// Input: the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/src/image/pe_image.h"
#include "platform/src/image/unwind.h"

namespace {

using qev::image::ImportTarget;
using qev::image::PeImage;

char g_routine;
char g_variable;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qev::image::LoadOptions options;
    options.resolver = [](const std::string&, const std::string& name) {
        return std::optional<ImportTarget>(name.size() % 2 == 0 ? ImportTarget{&g_routine, false}
                                                                : ImportTarget{&g_variable, true});
    };
    // Boundary stubs live as long as the process: they are not what is fuzzed here.
    options.service_boundaries = false;
    std::string error;
    std::unique_ptr<PeImage> image =
        PeImage::LoadBytes(std::vector<uint8_t>(data, data + size), "fuzz.sys", options, &error);
    if (image == nullptr) {
        if (error.empty()) {
            fprintf(stderr, "refused without a message\n");
            abort();
        }
        return 0;
    }
    static uint64_t stack[8192];
    const uint64_t low = reinterpret_cast<uint64_t>(stack);
    const qev::image::StackBounds bounds{low, low + sizeof stack};
    for (const qev::image::RuntimeFunction& function : image->functions()) {
        for (uint32_t offset : {0u, 1u, (function.end - function.begin) / 2}) {
            qev::image::X64Context context{};
            for (uint64_t& reg : context.gpr) {
                reg = low + sizeof stack / 2;
            }
            context.rip = image->base() + function.begin + offset;
            qev::image::FrameStep step;
            qev::image::UnwindFrame(*image, 3, &context, bounds, &step);
        }
        if (image->NameOf(image->base() + function.begin).empty()) {
            abort();
        }
    }
    return 0;
}
