// The loader of kernel images of the host's machine (x64 on x86-64, x86 on i386): a PE32+ (or
// PE32) file mapped into the process at whatever base the system gives, its sections copied, base
// relocations applied, imports bound by module!name to the emulation's exports, and each section's
// protection set. The image's routines are called through image_call.h, on a small stack of their
// own.
//
// A damaged image, one of another machine, or one that imports what the emulation lacks is
// refused with a message that names the fault; nothing in the file is trusted before it is
// checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/src/image/exports.h"
#include "platform/src/image/pe_format.h"

namespace qev::image {

// What an import is bound to: a routine (called with the Windows x64 convention; on x86 with the
// convention given, whose stack arguments take `stack_bytes`), or, for a data import, the variable
// itself (the import slot gets its address).
struct ImportTarget {
    void* address = nullptr;
    bool data = false;
    CallConvention convention =
        sizeof(void*) == 8 ? CallConvention::kWindowsX64 : CallConvention::kStdcall;
    uint16_t stack_bytes = 0;
};
// Finds module!name among the emulation's exports; the module compares without regard to case.
using ImportResolver =
    std::function<std::optional<ImportTarget>(const std::string& module, const std::string& name)>;

// The emulation's own exports (platform/src/image/exports.h).
ImportResolver EmulationExports();

struct LoadOptions {
    ImportResolver resolver;
    // The link map that the image's build wrote, for names in reports; empty: the file beside
    // the image with the extension .map, if there is one.
    std::string map_path;
    // Routine imports are called through a boundary that turns a platform fault into an
    // exception dispatched in the image (image_call.h). Off only for tests of the binding.
    bool service_boundaries = true;
};

struct ImageSection {
    std::string name;
    uintptr_t address = 0;
    size_t size = 0;     // as mapped: the virtual size rounded up to the section alignment
    int protection = 0;  // PROT_* as set
};

struct ImageImport {
    std::string module;
    std::string name;
    bool data = false;
    void* target = nullptr;  // the routine or variable the resolver gave
    void* bound = nullptr;   // what the import slot holds (a boundary stub for a routine)
};

class PeImage {
  public:
    // Reads and loads the file; on failure returns null and sets *error.
    static std::unique_ptr<PeImage> Load(const std::string& path, const LoadOptions& options,
                                         std::string* error);
    // The same for a file's bytes; `name` names the image in messages and reports.
    static std::unique_ptr<PeImage> LoadBytes(std::vector<uint8_t> file, std::string name,
                                              const LoadOptions& options, std::string* error);
    ~PeImage();
    PeImage(const PeImage&) = delete;
    PeImage& operator=(const PeImage&) = delete;

    const std::string& name() const { return name_; }
    uintptr_t base() const { return base_; }
    size_t size() const { return size_; }
    uint64_t preferred_base() const { return preferred_base_; }
    bool Contains(uintptr_t address) const { return address - base_ < size_; }
    // The image's entry point (a driver's DriverEntry); null when it has none.
    void* entry() const;
    const std::vector<ImageSection>& sections() const { return sections_; }
    const std::vector<ImageImport>& imports() const { return imports_; }
    size_t relocations_applied() const { return relocations_applied_; }

    // The image's function table (.pdata), sorted by address; the entry that holds `rva`, or
    // null (a leaf function, or no function at all).
    const std::vector<RuntimeFunction>& functions() const { return functions_; }
    const RuntimeFunction* FunctionAt(uint32_t rva) const;
    // Whether [rva, rva + length) can be read once the image is protected; how many of `wanted`
    // bytes from `address` can (plain data: a signal handler may ask).
    bool Readable(uint64_t rva, uint64_t length) const;
    size_t ReadableAt(uintptr_t address, size_t wanted) const;
    bool Executable(uint64_t rva) const;

    // "Function+0x1c" from the link map, or from the function table alone ("qev.sys!sub_2a30+0x1c")
    // when the map lacks the address; "qev.sys+0x2a4c" outside every function.
    std::string NameOf(uintptr_t address) const;
    // A symbol's address from the link map.
    std::optional<uintptr_t> FindSymbol(const std::string& name) const;
    bool has_map() const { return !symbols_.empty(); }

  private:
    PeImage() = default;
    struct Symbol {
        uint32_t rva;
        std::string name;
    };
    bool Map(const std::vector<uint8_t>& file, const LoadOptions& options, std::string* error);
    void ReadMap(const std::string& path);

    std::string name_;
    uintptr_t base_ = 0;
    size_t size_ = 0;
    size_t headers_span_ = 0;
    uint64_t preferred_base_ = 0;
    uint32_t entry_rva_ = 0;
    size_t relocations_applied_ = 0;
    bool registered_ = false;
    std::vector<ImageSection> sections_;
    std::vector<ImageImport> imports_;
    std::vector<RuntimeFunction> functions_;
    std::vector<Symbol> symbols_;  // sorted by address
};

// The loaded image that holds `address`, or null. Safe to call from a signal handler.
const PeImage* FindLoadedImage(uintptr_t address);
// The name of a code address in any loaded image ("Function+0x1c (qev.sys)"), or empty.
std::string ImageAddressText(uintptr_t address);

}  // namespace qev::image
