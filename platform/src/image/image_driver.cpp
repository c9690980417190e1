// The driver as a Windows image of the host's machine (x64, or x86 in the 32-bit build): loaded
// by path, bound to the emulation's exports, and its routines called on the image's own stack,
// where its structured exception handling works.
#include <memory>

#include "platform/src/image/image_call.h"
#include "platform/src/image/pe_image.h"
#include "platform/src/machine_impl.h"

namespace qev {

uint64_t CallImageDriverRoutine(const void* routine, const uint64_t* arguments, size_t count) {
    const image::ImageCallResult call = image::CallImage(routine, arguments, count);
    // An abandoned call has been reported already, as the real system would stop for it.
    return call.completed ? call.value : kAbandonedImageCall;
}

void* ImageBoundary(void* routine, const char* module, const char* name, uint16_t stack_bytes) {
    return image::BoundaryStub(routine, module, name, image::kImageConvention, stack_bytes);
}

NTSTATUS Machine::Impl::LoadImage(const std::string& path, const std::string& map_path,
                                  std::string* error) {
    // An import the emulation lacks is told apart from a damaged image by its own status, as
    // Windows' loader tells them apart.
    bool unresolved = false;
    const image::ImportResolver exports = image::EmulationExports();
    image::LoadOptions options;
    options.map_path = map_path;
    options.resolver = [&unresolved, &exports](const std::string& module, const std::string& name) {
        std::optional<image::ImportTarget> target = exports(module, name);
        unresolved = unresolved || !target;
        return target;
    };
    std::string why;
    std::unique_ptr<image::PeImage> file = image::PeImage::Load(path, options, &why);
    if (!file) {
        *error = why;
        return unresolved ? STATUS_DRIVER_ENTRYPOINT_NOT_FOUND : STATUS_INVALID_IMAGE_FORMAT;
    }
    auto* entry = reinterpret_cast<DRIVER_INITIALIZE*>(file->entry());
    if (entry == nullptr) {
        *error = file->name() + ": the image has no entry point";
        return STATUS_INVALID_IMAGE_FORMAT;
    }
    // Checked and bound, the image is sound; whether it can run is this build's matter.
    if (!image::kImageRunsInThisBuild) {
        *error = file->name() + (sizeof(void*) == 8 ? ": an x64" : ": an x86") +
                 " image does not run in a sanitizer build (the sanitizers cannot follow its "
                 "calls on a stack of its own); run it in a build without one";
        return STATUS_NOT_SUPPORTED;
    }
    const uintptr_t base = file->base();
    const size_t size = file->size();
    driver_image = std::shared_ptr<void>(
        file.release(), [](void* mapped) { delete static_cast<image::PeImage*>(mapped); });
    g_image_low.store(base, std::memory_order_relaxed);
    g_image_span.store(size, std::memory_order_release);
    NTSTATUS status = EnterDriver(entry);
    if (!loaded) {
        UnmapImage();
    }
    return status;
}

}  // namespace qev
