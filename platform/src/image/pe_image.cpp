// The kernel image loader, written from the PE/COFF format: headers, sections, base
// relocations, imports and the exception directory, each checked against the file and the
// image before it is used. A build loads the images of its own machine: x64 (PE32+) on x86-64,
// x86 (PE32) on i386.
#include "platform/src/image/pe_image.h"

#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/src/image/exports.h"
#include "platform/src/image/image_call.h"
#if defined(__x86_64__)
#include "platform/src/image/unwind.h"
#endif

namespace qev::image {

namespace {

// Section alignments are checked against this, because mprotect changes whole pages: two sections
// sharing one page could not have different protections.
constexpr size_t kPageSize = 4096;
// Far above any kernel image; a size beyond it is a damaged header, not a big driver.
constexpr uint64_t kMaxImageSize = uint64_t(256) << 20;
// The count is held to this before the section table is read, so a damaged header can make the
// loader walk at most 96 * 40 = 3840 bytes of section headers.
constexpr unsigned kMaxSections = 96;
// A limit on the search for the terminating NUL. The longest name accepted is 511 characters,
// since a search that reaches the limit counts as unterminated.
constexpr size_t kMaxImportName = 512;

// What this build's loader runs: images of the host's own machine, whose code the process can
// execute and whose conventions its boundaries speak.
#if defined(__x86_64__)
constexpr uint16_t kHostMachine = kMachineAmd64;
// Map reads the optional header through these host constants, so one body serves both formats.
// They must change together: the directories of a PE32+ header start at 112 and those of a PE32
// header at 96, and the wrong offset would still read plausible numbers.
constexpr uint16_t kHostMagic = kOptionalMagicPe32Plus;
constexpr const char* kHostFormat = "PE32+";
constexpr size_t kHostOptImageBase = kOptImageBase;
constexpr size_t kHostOptDirectoryCount = kOptNumberOfRvaAndSizes;
constexpr size_t kHostOptDirectories = kOptDataDirectories;
// The one relocation type that is applied. Its width must be that of uintptr_t, which is what Map
// reads, moves and writes back at each target.
constexpr unsigned kHostRelocation = kRelBasedDir64;
constexpr const char* kHostRelocationName = "only 64-bit addresses, type 10";
// The step through both the lookup table and the address table. It has to equal the pointer size,
// because a bound address is written into each slot with the size of uintptr_t.
constexpr size_t kThunkSize = 8;
constexpr uint64_t kThunkByOrdinal = kImportByOrdinal;
// The language handler of structured exceptions, which the dispatcher calls itself.
constexpr const char* kOwnHandler = "__C_specific_handler";
// The address bound to an import of kOwnHandler from ntoskrnl.exe. Map takes it from here without
// asking the resolver, so a resolver can neither replace it nor fail to provide it.
void* OwnHandler() {
    return reinterpret_cast<void*>(&qev_C_specific_handler);
}
#elif defined(__i386__)
constexpr uint16_t kHostMachine = kMachineI386;
constexpr uint16_t kHostMagic = kOptionalMagicPe32;
constexpr const char* kHostFormat = "PE32";
constexpr size_t kHostOptImageBase = kOpt32ImageBase;
constexpr size_t kHostOptDirectoryCount = kOpt32NumberOfRvaAndSizes;
constexpr size_t kHostOptDirectories = kOpt32DataDirectories;
constexpr unsigned kHostRelocation = kRelBasedHighLow;
constexpr const char* kHostRelocationName = "only 32-bit addresses, type 3";
constexpr size_t kThunkSize = 4;
// Bit 31, widened to 64 bits. Map zero-extends a 4-byte entry to 64 bits as well, so the same test
// works for both entry sizes.
constexpr uint64_t kThunkByOrdinal = kImportByOrdinal32;
constexpr const char* kOwnHandler = "_except_handler3";
void* OwnHandler() {
    return reinterpret_cast<void*>(&qev_except_handler3);
}
#else
#error "the image loader runs x64 images on x86-64 and x86 images on i386"
#endif
constexpr const char* kHostMachineName = sizeof(void*) == 8 ? "x64" : "x86";

// Declared apart from its definition because GCC does not accept the attribute on a definition. It
// lets the compiler check each call's arguments against the format.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 511 characters, since vsnprintf never writes past the buffer. Text of
// unbounded length, such as the list of missing imports, has to be appended to the result and not
// passed through here.
std::string Printf(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Rounds up by whole division: 0x1234 to 0x1000 is 0x2233 / 0x1000 = 2, so 0x2000. An alignment of
// zero would divide by zero, so Map calls this only after PowerOfTwo has refused a zero section
// alignment. The 64-bit parameters keep sums of 32-bit header fields from wrapping.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Subtracting one flips the lowest set bit and the bits under it, so the AND is zero only if there
// was a single bit: 0x1000 & 0x0FFF is 0, but 0x1800 & 0x17FF is 0x1000. Zero would pass that test
// and is excluded by itself.
bool PowerOfTwo(uint64_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

const char* MachineName(uint16_t machine) {
    switch (machine) {
        case kMachineAmd64:
            return "x64";
        case kMachineI386:
            return "x86";
        case kMachineArm64:
            return "ARM64";
        case 0x01C4:
            return "ARM";
        default:
            return "unknown";
    }
}

// The names stand in the order of the directory numbers, so the index is the directory's place in
// the optional header. Places 7, 8 and 15 have a name here though DataDirectory gives them no
// enumerator.
const char* DirectoryName(unsigned index) {
    static const char* const kNames[kDirCount] = {"export",
                                                  "import",
                                                  "resource",
                                                  "exception",
                                                  "security",
                                                  "base relocation",
                                                  "debug",
                                                  "architecture",
                                                  "global pointer",
                                                  "TLS",
                                                  "load configuration",
                                                  "bound import",
                                                  "import address table",
                                                  "delay import",
                                                  "CLR runtime",
                                                  "reserved"};
    return index < kDirCount ? kNames[index] : "?";
}

// The loaded images, for the unwinder and the trap handler: a fixed table read without a lock.
constexpr size_t kMaxLoaded = 32;
// A null slot is free. The table does not own the images: whoever holds the unique_ptr from Load
// does, and the destructor clears the slot.
std::atomic<const PeImage*> g_loaded[kMaxLoaded];

// Claims the first free slot with a compare-and-exchange, so two loads at the same time cannot
// take the same one. `expected` is set anew for each slot because a failed exchange overwrites it
// with what the slot held. The release half publishes the finished image to the acquire load in
// FindLoadedImage. False means that all 32 slots are taken.
bool Register(const PeImage* image) {
    for (auto& slot : g_loaded) {
        const PeImage* expected = nullptr;
        if (slot.compare_exchange_strong(expected, image, std::memory_order_acq_rel)) {
            return true;
        }
    }
    return false;
}

// The exchange succeeds only where the slot still holds this image, so the slots of other images
// are left as they are.
void Unregister(const PeImage* image) {
    for (auto& slot : g_loaded) {
        const PeImage* expected = image;
        slot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
}

// An MSVC-decorated name, as the link map writes it, undecorated far enough for a report:
// "?Method@Class@@YAX...Z" is "Class::Method"; other names stay as they are.
std::string Undecorate(const std::string& name) {
    if (name.size() < 2 || name[0] != '?' || name[1] == '?') {
        return name;
    }
    // The first "@@" ends the qualified name; the type encoding behind it is dropped, so overloads
    // of one method come out with the same text.
    size_t end = name.find("@@");
    if (end == std::string::npos) {
        return name;
    }
    std::vector<std::string> parts;
    size_t start = 1;
    while (start < end) {
        size_t at = name.find('@', start);
        if (at == std::string::npos || at > end) {
            at = end;
        }
        // An anonymous namespace ("?A0x1234abcd") says nothing in a report.
        if (name.compare(start, 3, "?A0") != 0) {
            // The parts are stored innermost first and joined in reverse below. In
            // "?Run@?A0x12@Dev@@YAXXZ" the parts are "Run", the anonymous namespace, which is
            // passed over, and "Dev", which gives "Dev::Run".
            parts.push_back(name.substr(start, at - start));
        }
        start = at + 1;
    }
    std::string text;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!text.empty()) {
            text += "::";
        }
        text += *it;
    }
    // If no part was kept, as with "?@@" where nothing stands before the end, the decorated name
    // is better than an empty one.
    return text.empty() ? name : text;
}

}  // namespace

// The lambda captures nothing, so the resolver may be kept and called for as long as needed. An
// empty result makes Map list the import as missing. The `data` field decides whether the slot may
// get a boundary stub, and the convention and stack bytes are passed on to build that stub.
ImportResolver EmulationExports() {
    return [](const std::string& module, const std::string& name) -> std::optional<ImportTarget> {
        const ImageExport* found = FindImageExport(module.c_str(), name.c_str());
        if (found == nullptr) {
            return std::nullopt;
        }
        return ImportTarget{found->address, found->data, found->convention, found->stack_bytes};
    };
}

// Called from the signal handlers, where waiting for a lock could deadlock with the interrupted
// thread. Images are registered only once they are fully built, so one found here has its
// sections, functions and symbols in place. The pointer is borrowed: it is good only while the
// image's owner keeps it.
const PeImage* FindLoadedImage(uintptr_t address) {
    for (const auto& slot : g_loaded) {
        const PeImage* image = slot.load(std::memory_order_acquire);
        if (image != nullptr && image->Contains(address)) {
            return image;
        }
    }
    return nullptr;
}

// Empty if no loaded image holds the address. With a map NameOf may give just the symbol, so the
// image's name is put behind it, as in "Dev::Run+0x10 (dev.sys)"; without one NameOf's text
// already begins with the image's name.
std::string ImageAddressText(uintptr_t address) {
    const PeImage* image = FindLoadedImage(address);
    if (image == nullptr) {
        return {};
    }
    std::string name = image->NameOf(address);
    return image->has_map() ? name + " (" + image->name() + ")" : name;
}

// Reads the whole file into memory and leaves the rest to LoadBytes. The buffer is needed only
// during the load, since Map copies the headers and sections into a mapping of its own.
std::unique_ptr<PeImage> PeImage::Load(const std::string& path, const LoadOptions& options,
                                       std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = Printf("%s: cannot be read (%s)", path.c_str(), strerror(errno));
        return nullptr;
    }
    // The parentheses around the first iterator are needed: without them the line would declare a
    // function named `file`.
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    // For a path without a slash find_last_of returns npos, and npos + 1 wraps to 0, so the whole
    // path is the name.
    std::string name = path.substr(path.find_last_of('/') + 1);
    LoadOptions with_map = options;
    // With no map path given, the map is looked for beside the image: "/x/dev.sys" gives
    // "/x/dev.map". A dot counts only behind the last slash, so "/x.d/dev" is not turned into
    // "/x.map" and simply has no map. A file that does not exist is no error, as ReadMap then
    // returns without symbols.
    if (with_map.map_path.empty()) {
        size_t dot = path.find_last_of('.');
        size_t slash = path.find_last_of('/');
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
            with_map.map_path = path.substr(0, dot) + ".map";
        }
    }
    return LoadBytes(std::move(file), std::move(name), with_map, error);
}

// The order matters: Map fills the image, ReadMap adds its symbols, and Register comes last, so
// that a trap on another thread cannot find an image whose vectors are still growing. On each
// failure the unique_ptr destroys the image, and with it any mapping that Map had made.
std::unique_ptr<PeImage> PeImage::LoadBytes(std::vector<uint8_t> file, std::string name,
                                            const LoadOptions& options, std::string* error) {
    std::unique_ptr<PeImage> image(new PeImage());
    image->name_ = std::move(name);
    std::string why;
    if (!image->Map(file, options, &why)) {
        *error = image->name_ + ": " + why;
        return nullptr;
    }
    if (!options.map_path.empty()) {
        image->ReadMap(options.map_path);
    }
    if (!Register(image.get())) {
        *error = image->name_ + ": too many images are loaded at once";
        return nullptr;
    }
    // Set only after the slot is taken, so that the destructor of an image that was never
    // registered skips the table.
    image->registered_ = true;
    return image;
}

// The slot is cleared before the memory goes, so that a later lookup does not return an image
// already unmapped. A zero base_ means that Map failed before it had a mapping.
PeImage::~PeImage() {
    if (registered_) {
        Unregister(this);
    }
    if (base_ != 0) {
        munmap(reinterpret_cast<void*>(base_), size_);
    }
}

// An RVA of zero means that the image has no entry point. Map accepts such an image, so callers
// must be ready for null.
void* PeImage::entry() const {
    return entry_rva_ == 0 ? nullptr : reinterpret_cast<void*>(base_ + entry_rva_);
}

// Works in stages that rely on one another: header fields are checked against the file and the
// image size, sections are laid out, and only then is memory mapped and filled. Relocations,
// imports and the function table are handled while all of it is still writable; the protections
// come last. Any failure returns false with the reason in `error`, leaving the object half filled
// and fit only to be destroyed.
bool PeImage::Map(const std::vector<uint8_t>& file, const LoadOptions& options,
                  std::string* error) {
    const size_t file_size = file.size();
    const uint8_t* data = file.data();
    auto fail = [&](std::string text) {
        *error = std::move(text);
        return false;
    };
    // [offset, offset + length) lies within the file.
    auto in_file = [&](uint64_t offset, uint64_t length) {
        // Written as a subtraction so that no sum can wrap: the first test guarantees that
        // file_size - offset is not negative. With a file of 100 bytes, offset 90 and length 20,
        // 20 <= 10 fails.
        return offset <= file_size && length <= file_size - offset;
    };

    // ----- DOS and PE headers
    if (file_size < kDosNewHeaderOffset + 4) {
        return fail(Printf("the file is truncated: its %zu bytes hold no DOS header", file_size));
    }
    if (ReadLe<uint16_t>(data) != kDosMagic) {
        return fail("not a PE image: the file does not begin with the MZ signature");
    }
    const uint32_t pe_offset = ReadLe<uint32_t>(data + kDosNewHeaderOffset);
    if (!in_file(pe_offset, 4 + kFileHeaderSize)) {
        return fail(
            Printf("the file is truncated: the PE header at 0x%x lies beyond its end "
                   "(%zu bytes)",
                   pe_offset, file_size));
    }
    if (ReadLe<uint32_t>(data + pe_offset) != kPeSignature) {
        return fail(Printf("not a PE image: no PE signature at 0x%x", pe_offset));
    }
    const uint8_t* file_header = data + pe_offset + 4;
    const uint16_t machine = ReadLe<uint16_t>(file_header + kFileMachine);
    if (machine != kHostMachine) {
        return fail(Printf(
            "the image is for machine 0x%04x (%s), not %s (0x%04x): this loader "
            "runs %s images only",
            machine, MachineName(machine), kHostMachineName, kHostMachine, kHostMachineName));
    }
    const uint16_t section_count = ReadLe<uint16_t>(file_header + kFileNumberOfSections);
    const uint16_t optional_size = ReadLe<uint16_t>(file_header + kFileSizeOfOptionalHeader);
    const uint16_t characteristics = ReadLe<uint16_t>(file_header + kFileCharacteristics);
    if ((characteristics & kFileExecutableImage) == 0) {
        return fail(
            Printf("not an executable image (characteristics 0x%04x): an object file or "
                   "a failed link",
                   characteristics));
    }
    const uint64_t optional_offset = uint64_t(pe_offset) + 4 + kFileHeaderSize;
    // Two bytes are the least that must be there, because the magic is read first and decides
    // which full length to demand.
    if (optional_size < 2 || !in_file(optional_offset, optional_size)) {
        return fail(
            Printf("the file is truncated: its optional header (%u bytes at 0x%llx) "
                   "lies beyond its end (%zu bytes)",
                   optional_size, static_cast<unsigned long long>(optional_offset), file_size));
    }
    const uint8_t* opt = data + optional_offset;
    const uint16_t magic = ReadLe<uint16_t>(opt + kOptMagic);
    // On a build whose own magic is PE32 the second condition makes this branch impossible, and
    // likewise for PE32+ below. So just one of the two messages can appear in a given build, and
    // any other value falls to the unknown magic.
    if (magic == kOptionalMagicPe32 && magic != kHostMagic) {
        return fail(
            "the optional header is PE32 (a 32-bit image): this loader runs PE32+ "
            "images only");
    }
    if (magic == kOptionalMagicPe32Plus && magic != kHostMagic) {
        return fail(
            "the optional header is PE32+ (a 64-bit image): this loader runs PE32 "
            "images only");
    }
    if (magic != kHostMagic) {
        return fail(Printf("the optional header has the unknown magic 0x%04x", magic));
    }
    // This one test covers the fixed fields read below: the last of them, the directory count,
    // ends exactly where the directories begin, at 108 + 4 = 112 for PE32+ and 92 + 4 = 96 for
    // PE32.
    if (optional_size < kHostOptDirectories) {
        return fail(Printf("the optional header is %u bytes, too short for %s (%zu)", optional_size,
                           kHostFormat, kHostOptDirectories));
    }
    // Clipped to 16 because the count comes from the file and indexes the two 16-entry arrays
    // below. A full PE32+ header then needs 112 + 16 * 8 = 240 bytes.
    const uint32_t directory_count =
        std::min<uint32_t>(ReadLe<uint32_t>(opt + kHostOptDirectoryCount), kDirCount);
    if (kHostOptDirectories + directory_count * kDataDirectorySize > optional_size) {
        return fail(
            Printf("the optional header (%u bytes) is too short for its %u data "
                   "directories",
                   optional_size, directory_count));
    }
    entry_rva_ = ReadLe<uint32_t>(opt + kOptAddressOfEntryPoint);
    // The base is 8 bytes in PE32+ and 4 in PE32. Reading 8 bytes from offset 28 of a PE32 header
    // would take in the section alignment at 32 as the upper half.
    preferred_base_ = sizeof(void*) == 8 ? ReadLe<uint64_t>(opt + kHostOptImageBase)
                                         : ReadLe<uint32_t>(opt + kHostOptImageBase);
    const uint32_t section_alignment = ReadLe<uint32_t>(opt + kOptSectionAlignment);
    const uint32_t file_alignment = ReadLe<uint32_t>(opt + kOptFileAlignment);
    const uint32_t image_size = ReadLe<uint32_t>(opt + kOptSizeOfImage);
    const uint32_t headers_size = ReadLe<uint32_t>(opt + kOptSizeOfHeaders);
    // PowerOfTwo is tested first and refuses zero, which the remainders and AlignUp calls below
    // would divide by. An alignment of 0x200 is a power of two but fails here, since eight such
    // sections would fit in one page.
    if (!PowerOfTwo(section_alignment) || section_alignment % kPageSize != 0) {
        return fail(
            Printf("the section alignment 0x%x is not a multiple of the page size: "
                   "sections could not be given protections of their own",
                   section_alignment));
    }
    if (!PowerOfTwo(file_alignment) || file_alignment > section_alignment) {
        return fail(
            Printf("the file alignment 0x%x is not a power of two up to the section "
                   "alignment",
                   file_alignment));
    }
    // The upper limit, 0x10000000, does more than refuse odd files: with RVAs held to the image
    // size, 32-bit sums of an address and a length inside the image cannot wrap.
    if (image_size == 0 || image_size > kMaxImageSize || image_size % section_alignment != 0) {
        return fail(
            Printf("the image size 0x%x is zero, above 0x%llx or not a multiple of the "
                   "section alignment",
                   image_size, static_cast<unsigned long long>(kMaxImageSize)));
    }
    // Must fit both the file and the image, because this many bytes are later copied from the one
    // to the other in a single memcpy.
    if (headers_size == 0 || headers_size > image_size || !in_file(0, headers_size)) {
        return fail(Printf("the headers' size 0x%x lies beyond the file (%zu bytes) or the image",
                           headers_size, file_size));
    }
    // Directories beyond the count in the header stay zero, so an absent directory and an empty
    // one look the same to the size tests below.
    uint32_t dir_rva[kDirCount] = {};
    uint32_t dir_size[kDirCount] = {};
    for (uint32_t i = 0; i < directory_count; ++i) {
        dir_rva[i] = ReadLe<uint32_t>(opt + kHostOptDirectories + i * kDataDirectorySize);
        dir_size[i] = ReadLe<uint32_t>(opt + kHostOptDirectories + i * kDataDirectorySize + 4);
        // The security entry is exempt because its first field is a file offset, which the image
        // size says nothing about. An empty directory's address is not checked either, as nothing
        // reads it.
        if (i != kDirSecurity && dir_size[i] != 0 &&
            (dir_rva[i] > image_size || dir_size[i] > image_size - dir_rva[i])) {
            return fail(
                Printf("the %s directory (RVA 0x%x, 0x%x bytes) lies outside the image "
                       "(0x%x bytes)",
                       DirectoryName(i), dir_rva[i], dir_size[i], image_size));
        }
    }
    // What a kernel image never has and this loader does not do.
    for (unsigned unsupported : {kDirTls, kDirDelayImport, kDirClr}) {
        if (dir_size[unsupported] != 0) {
            return fail(Printf("the image has a %s directory, which a kernel image cannot use",
                               DirectoryName(unsupported)));
        }
    }

    // ----- section table
    if (section_count == 0 || section_count > kMaxSections) {
        return fail(Printf("the image has %u sections (1 to %u are loadable)", section_count,
                           kMaxSections));
    }
    // The table follows the optional header by its declared size, not by the size this format
    // needs, so a longer header moves the table along.
    const uint64_t table_offset = optional_offset + optional_size;
    if (!in_file(table_offset, uint64_t(section_count) * kSectionHeaderSize)) {
        return fail(
            Printf("the file is truncated: its %u section headers at 0x%llx lie beyond "
                   "its end (%zu bytes)",
                   section_count, static_cast<unsigned long long>(table_offset), file_size));
    }
    // A section header as the loader uses it, not quite as the file has it: a zero vsize is
    // replaced by the raw size, and raw_size is set to zero where nothing is to be copied from the
    // file.
    struct Section {
        std::string name;
        uint32_t va, vsize, raw_size, raw_offset, flags;
    };
    std::vector<Section> sections;
    // The lowest RVA the next section may have. With headers of 0x400 bytes and an alignment of
    // 0x1000 the first section may start at 0x1000. It only grows, so sections must come in
    // ascending order and cannot overlap; gaps between them are allowed.
    uint64_t next_free = AlignUp(headers_size, section_alignment);
    for (unsigned i = 0; i < section_count; ++i) {
        const uint8_t* header = data + table_offset + i * kSectionHeaderSize;
        Section section;
        const char* raw_name = reinterpret_cast<const char*>(header + kSecName);
        // The name field is 8 bytes and has no NUL when all of them are used, so the length is
        // bounded here.
        section.name.assign(raw_name, strnlen(raw_name, 8));
        section.vsize = ReadLe<uint32_t>(header + kSecVirtualSize);
        section.va = ReadLe<uint32_t>(header + kSecVirtualAddress);
        section.raw_size = ReadLe<uint32_t>(header + kSecSizeOfRawData);
        section.raw_offset = ReadLe<uint32_t>(header + kSecPointerToRawData);
        section.flags = ReadLe<uint32_t>(header + kSecCharacteristics);
        const std::string label = Printf("section %u (%s)", i + 1, section.name.c_str());
        if (section.vsize == 0) {
            section.vsize = section.raw_size;
        }
        // At least one aligned unit is reserved even for an empty section, so that its span is
        // never zero. A vsize of 0x1234 with an alignment of 0x1000 takes 0x2000.
        const uint64_t span = AlignUp(std::max<uint32_t>(section.vsize, 1), section_alignment);
        if (section.va % section_alignment != 0) {
            return fail(Printf("%s: its address 0x%x is not aligned to 0x%x", label.c_str(),
                               section.va, section_alignment));
        }
        if (section.va < next_free) {
            return fail(
                Printf("%s: its address 0x%x overlaps the headers or the section before "
                       "it (free from 0x%llx)",
                       label.c_str(), section.va, static_cast<unsigned long long>(next_free)));
        }
        // Added in 64 bits: an address of 0xFFFFF000 with a span of 0x2000 would wrap to 0x1000 in
        // 32 bits and pass.
        if (uint64_t(section.va) + span > image_size) {
            return fail(Printf("%s: 0x%x bytes at 0x%x run past the end of the image (0x%x)",
                               label.c_str(), section.vsize, section.va, image_size));
        }
        // For uninitialized data the raw size and offset in the header are ignored. Its pages stay
        // zero, as the anonymous mapping delivers them.
        const bool has_raw = section.raw_size != 0 && (section.flags & kScnUninitializedData) == 0;
        // Only the bytes that will be copied must be in the file. Raw data is usually padded to
        // the file alignment: with a vsize of 0x1234 and a raw size of 0x1400, 0x1234 bytes are
        // needed. If the vsize is the larger one, the rest of the section stays zero.
        if (has_raw && !in_file(section.raw_offset, std::min(section.raw_size, section.vsize))) {
            return fail(
                Printf("%s: its data (0x%x bytes at file offset 0x%x) lies beyond the "
                       "end of the file (%zu bytes): the file is truncated or the "
                       "section header is damaged",
                       label.c_str(), std::min(section.raw_size, section.vsize), section.raw_offset,
                       file_size));
        }
        if (!has_raw) {
            section.raw_size = 0;
        }
        next_free = section.va + span;
        sections.push_back(section);
    }
    if (entry_rva_ != 0) {
        bool executable = false;
        for (const Section& section : sections) {
            // Measured against vsize and not the aligned span, so an entry point in the padding
            // behind a section's code is refused.
            if (entry_rva_ >= section.va && entry_rva_ - section.va < section.vsize) {
                executable = (section.flags & kScnMemExecute) != 0;
            }
        }
        if (!executable) {
            return fail(Printf("the entry point 0x%x lies in no executable section", entry_rva_));
        }
    }

    // ----- the mapping: written while it is read-write, then each part gets its protection
    void* where = MAP_FAILED;
    const bool relocs_stripped = (characteristics & kFileRelocsStripped) != 0;
    // Without relocations the image can run only at its preferred base. MAP_FIXED_NOREPLACE makes
    // the call fail if something is mapped there, where plain MAP_FIXED would silently replace it.
    if (relocs_stripped) {
        where = mmap(reinterpret_cast<void*>(preferred_base_), image_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a hint and may map
        // elsewhere, so the result is compared too. Such a mapping is released by hand here,
        // because base_ is not set yet and the destructor would not know of it.
        if (where == MAP_FAILED || reinterpret_cast<uint64_t>(where) != preferred_base_) {
            if (where != MAP_FAILED) {
                munmap(where, image_size);
            }
            return fail(
                Printf("the image's relocations are stripped and its base 0x%llx is "
                       "not free",
                       static_cast<unsigned long long>(preferred_base_)));
        }
    } else {
        where =
            mmap(nullptr, image_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (where == MAP_FAILED) {
            return fail(Printf("0x%x bytes cannot be mapped (%s)", image_size, strerror(errno)));
        }
    }
    // From here on the destructor owns the mapping, so the failures below can just return.
    base_ = reinterpret_cast<uintptr_t>(where);
    size_ = image_size;
    // Rounded up like the span that mprotect is given for the headers at the end, so that
    // ReadableAt and the real protection agree.
    headers_span_ = AlignUp(headers_size, section_alignment);
    // What each section will be, once written. Executable code is readable, as on Windows.
    for (const Section& section : sections) {
        int protection = PROT_NONE;
        protection |= (section.flags & (kScnMemRead | kScnMemExecute)) ? PROT_READ : 0;
        protection |= (section.flags & kScnMemWrite) ? PROT_WRITE : 0;
        protection |= (section.flags & kScnMemExecute) ? PROT_EXEC : 0;
        const size_t span = AlignUp(std::max<uint32_t>(section.vsize, 1), section_alignment);
        // Recorded long before the protections are applied, because the function table check asks
        // Readable, which goes by this list and not by the pages' present state. A section with
        // none of the three access flags is PROT_NONE and counts as unreadable there.
        sections_.push_back({section.name, base_ + section.va, span, protection});
    }
    uint8_t* image = static_cast<uint8_t*>(where);
    memcpy(image, data, headers_size);
    for (const Section& section : sections) {
        if (section.raw_size != 0) {
            memcpy(image + section.va, data + section.raw_offset,
                   std::min(section.raw_size, section.vsize));
        }
    }
    // [rva, rva + length) lies within the image.
    auto in_image = [&](uint64_t rva, uint64_t length) {
        return rva <= image_size && length <= image_size - rva;
    };
    // A NUL-terminated name inside the image.
    auto image_string = [&](uint32_t rva, std::string* out) {
        if (rva == 0 || rva >= image_size) {
            return false;
        }
        const char* start = reinterpret_cast<const char*>(image + rva);
        size_t length = strnlen(start, std::min<size_t>(image_size - rva, kMaxImportName));
        // Reaching the limit means that no NUL was found. With 10 bytes left in the image, 9
        // characters and a NUL pass, while 10 characters are refused because reading on would
        // leave the image.
        if (length == 0 || length == std::min<size_t>(image_size - rva, kMaxImportName)) {
            return false;
        }
        out->assign(start, length);
        return true;
    };

    // ----- base relocations: checked always, applied when the image moved
    const int64_t delta = int64_t(base_ - preferred_base_);
    if (dir_size[kDirBaseReloc] != 0) {
        if (relocs_stripped) {
            return fail("the image has base relocations but says they are stripped");
        }
        uint32_t at = dir_rva[kDirBaseReloc];
        // Cannot wrap: the directory was found to lie inside the image, whose size is at most
        // 0x10000000.
        const uint32_t end = at + dir_size[kDirBaseReloc];
        while (at < end) {
            if (end - at < kRelocBlockHeaderSize) {
                return fail(
                    Printf("base relocations: a block header at RVA 0x%x is cut short by "
                           "the end of the directory",
                           at));
            }
            const uint32_t page = ReadLe<uint32_t>(image + at);
            const uint32_t block_size = ReadLe<uint32_t>(image + at + 4);
            // The least size of 8 also guarantees that the walk advances; a block of size zero
            // would repeat forever. An even size leaves whole 16-bit entries: a block of 12 bytes
            // holds (12 - 8) / 2 = 2 of them.
            if (block_size < kRelocBlockHeaderSize || block_size % 2 != 0 ||
                block_size > end - at) {
                return fail(
                    Printf("base relocations: the block at RVA 0x%x (page 0x%x) has the "
                           "size 0x%x, which its directory cannot hold",
                           at, page, block_size));
            }
            for (uint32_t entry_at = at + kRelocBlockHeaderSize; entry_at < at + block_size;
                 entry_at += 2) {
                const uint16_t entry = ReadLe<uint16_t>(image + entry_at);
                // The upper 4 bits are the type and the lower 12 the offset in the page: entry
                // 0xA123 in the block of page 0x2000 is type 10 at RVA 0x2123.
                const unsigned type = entry >> 12;
                const uint64_t target = uint64_t(page) + (entry & 0xFFF);
                if (type == kRelBasedAbsolute) {
                    // Padding evens out a block's length, so its target means nothing and is not
                    // checked.
                    continue;
                }
                if (type != kHostRelocation) {
                    return fail(
                        Printf("base relocations: type %u at RVA 0x%llx is not one that "
                               "an %s image uses (%s)",
                               type, static_cast<unsigned long long>(target), kHostMachineName,
                               kHostRelocationName));
                }
                // The whole address must fit, not just its first byte, as all of it is rewritten.
                // Targets in the headers are refused.
                if (!in_image(target, sizeof(uintptr_t)) || target < headers_size) {
                    return fail(
                        Printf("base relocations: the address to relocate at RVA "
                               "0x%llx lies outside the image's sections",
                               static_cast<unsigned long long>(target)));
                }
                if (delta != 0) {
                    // An address of the host's width, moved by the delta modulo that width.
                    uintptr_t value = ReadLe<uintptr_t>(image + target);
                    // Unsigned addition wraps, so the same line moves an address up or down. With
                    // a preferred base of 0x10000 and the image at 0x50000 the delta is 0x40000,
                    // and a stored 0x11234 becomes 0x51234.
                    value += uintptr_t(delta);
                    memcpy(image + target, &value, sizeof value);
                }
                ++relocations_applied_;
            }
            at += block_size;
        }
        // The loop counts every entry it has checked; with the image at its preferred base none of
        // them changed anything, so the count goes back to zero.
        if (delta == 0) {
            relocations_applied_ = 0;
        }
    }

    // ----- imports
    if (dir_size[kDirImport] != 0) {
        // Unresolved imports are collected, not refused one at a time, so that a single load
        // attempt reports all of them.
        std::vector<std::string> missing;
        // Slots to be overwritten with a stub later. The import is kept as an index, not a
        // pointer, because imports_ may move its elements as it grows.
        std::vector<std::pair<size_t, uint32_t>> stub_slots;  // import index, slot RVA
        std::vector<BoundaryRequest> stub_requests;
        // The table is ended by a descriptor whose three fields are zero, not by the directory's
        // size, which only tells that there is a table. The in_image test stops a table that lacks
        // its end.
        for (uint32_t at = dir_rva[kDirImport];; at += kImportDescriptorSize) {
            if (!in_image(at, kImportDescriptorSize)) {
                return fail(
                    Printf("imports: the descriptor at RVA 0x%x runs past the image "
                           "before the table's end",
                           at));
            }
            const uint32_t lookup = ReadLe<uint32_t>(image + at + kImpOriginalFirstThunk);
            const uint32_t name_rva = ReadLe<uint32_t>(image + at + kImpName);
            const uint32_t iat = ReadLe<uint32_t>(image + at + kImpFirstThunk);
            if (lookup == 0 && name_rva == 0 && iat == 0) {
                break;
            }
            std::string module;
            if (!image_string(name_rva, &module)) {
                return fail(
                    Printf("imports: the module name of the descriptor at RVA 0x%x "
                           "(RVA 0x%x) is not a string inside the image",
                           at, name_rva));
            }
            // A descriptor without a lookup table has its names in the address table itself. That
            // works because each entry is read before its slot is overwritten, and the loop never
            // goes back to an earlier one.
            const uint32_t names = lookup != 0 ? lookup : iat;
            for (uint32_t index = 0;; ++index) {
                const uint64_t entry_rva = uint64_t(names) + uint64_t(index) * kThunkSize;
                const uint64_t slot_rva = uint64_t(iat) + uint64_t(index) * kThunkSize;
                if (!in_image(entry_rva, kThunkSize) || !in_image(slot_rva, kThunkSize)) {
                    return fail(Printf("imports from %s: entry %u runs past the image",
                                       module.c_str(), index));
                }
                const uint64_t entry = kThunkSize == 8 ? ReadLe<uint64_t>(image + entry_rva)
                                                       : ReadLe<uint32_t>(image + entry_rva);
                if (entry == 0) {
                    break;
                }
                if (entry & kThunkByOrdinal) {
                    return fail(
                        Printf("imports from %s: #%u is imported by ordinal, and the "
                               "emulation exports by name only",
                               module.c_str(), unsigned(entry & 0xFFFF)));
                }
                std::string name;
                // An entry that is no ordinal is the RVA of a 2-byte hint with the name behind it,
                // hence the + 2. RVAs are 32 bits, so anything in the upper half of an 8-byte
                // entry means damage.
                if ((entry >> 32) != 0 || !image_string(uint32_t(entry) + 2, &name)) {
                    return fail(
                        Printf("imports from %s: entry %u names no string inside the "
                               "image (0x%llx)",
                               module.c_str(), index, static_cast<unsigned long long>(entry)));
                }
                ImageImport import{module, name, false, nullptr, nullptr};
                std::optional<ImportTarget> target;
                // The dispatcher calls the language handler itself: it is bound as it is, with
                // no boundary.
                const bool own_handler =
                    strcasecmp(module.c_str(), "ntoskrnl.exe") == 0 && name == kOwnHandler;
                // The module is compared without regard to case, as Windows treats file names, but
                // the function name must match exactly.
                if (own_handler) {
                    target = ImportTarget{OwnHandler(), false};
                } else if (options.resolver) {
                    target = options.resolver(module, name);
                }
                // Also reached with no resolver set: the target then stays empty, so each import
                // but the language handler is reported missing.
                if (!target || target->address == nullptr) {
                    missing.push_back(module + "!" + name);
                    continue;
                }
                import.data = target->data;
                import.target = target->address;
                import.bound = target->address;
                // Data gets no stub: the image reads through the slot, and with a stub there it
                // would read machine code in place of the variable.
                if (!import.data && !own_handler && options.service_boundaries) {
                    stub_slots.emplace_back(imports_.size(), uint32_t(slot_rva));
                    stub_requests.push_back(
                        {target->address, module, name, target->convention, target->stack_bytes});
                }
                // The slot gets the target's own address first. For an import with a stub this is
                // provisional and replaced after the loop; for data, for the language handler and
                // with boundaries turned off it is final.
                const uintptr_t bound = reinterpret_cast<uintptr_t>(import.bound);
                memcpy(image + slot_rva, &bound, sizeof bound);
                imports_.push_back(std::move(import));
            }
        }
        if (!missing.empty()) {
            std::string list;
            for (const std::string& name : missing) {
                list += (list.empty() ? "" : ", ") + name;
            }
            // The list is joined behind the formatted text because it may be longer than Printf's
            // buffer.
            return fail(Printf("%zu import%s the emulation does not provide: ", missing.size(),
                               missing.size() == 1 ? "" : "s") +
                        list);
        }
        // All stubs are requested in one batch, and only once no import is missing. stub_slots and
        // stub_requests were filled together, so stubs[i] belongs to the i-th entry of both.
        std::vector<void*> stubs = BoundaryStubs(stub_requests);
        for (size_t i = 0; i < stub_slots.size(); ++i) {
            ImageImport& import = imports_[stub_slots[i].first];
            import.bound = stubs[i];
            const uintptr_t bound = reinterpret_cast<uintptr_t>(stubs[i]);
            memcpy(image + stub_slots[i].second, &bound, sizeof bound);
        }
    }

    // ----- exception directory: the function table the unwinder reads, checked once the
    // relocations and bound imports are written, which could otherwise change it after the check
#if defined(__i386__)
    // x86 exceptions are frame-based: its images have no function table.
    if (dir_size[kDirException] != 0) {
        return fail("the image has an exception directory, which no x86 image has");
    }
#else
    if (dir_size[kDirException] != 0) {
        // Each entry takes 12 bytes: a size of 0x24 is three functions, and 0x28 would leave a
        // third of an entry over.
        if (dir_size[kDirException] % kRuntimeFunctionSize != 0) {
            return fail(
                Printf("the exception directory's size 0x%x is not a whole number of "
                       "function entries",
                       dir_size[kDirException]));
        }
        const size_t count = dir_size[kDirException] / kRuntimeFunctionSize;
        functions_.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* at = image + dir_rva[kDirException] + i * kRuntimeFunctionSize;
            RuntimeFunction function{ReadLe<uint32_t>(at), ReadLe<uint32_t>(at + 4),
                                     ReadLe<uint32_t>(at + 8)};
            // FunctionAt searches this table by halves, so ascending order without overlap is
            // required and not just tidy. A function may begin exactly where the one before it
            // ends.
            if (function.begin >= function.end || function.end > image_size ||
                (!functions_.empty() && function.begin < functions_.back().end)) {
                return fail(
                    Printf("the exception directory's entry %zu (0x%x-0x%x) is out of "
                           "order or outside the image",
                           i, function.begin, function.end));
            }
            std::string why;
            // Readable does not look past the end of a section, so a function that runs from one
            // section into the next is refused too.
            if (!Readable(function.begin, function.end - function.begin)) {
                return fail(Printf("the function at 0x%x-0x%x lies in no readable section",
                                   function.begin, function.end));
            }
            // The callback limits the check of the unwind data to what will be readable once the
            // protections are set. At this moment every page is still readable, so a direct read
            // would not reveal data in a section that later is not.
            if (!CheckFunctionUnwind(
                    image, [this](uint64_t rva, uint64_t length) { return Readable(rva, length); },
                    function, &why)) {
                return fail(Printf("the unwind data of the function at 0x%x: %s", function.begin,
                                   why.c_str()));
            }
            functions_.push_back(function);
        }
    }
#endif

    // ----- protections: headers read-only, each section as its characteristics say
    if (mprotect(image, AlignUp(headers_size, section_alignment), PROT_READ) != 0) {
        return fail(Printf("the headers cannot be made read-only (%s)", strerror(errno)));
    }
    // Has to stay behind the relocations and the bound imports: both write into sections that may
    // become read-only here, and a write after this would fault.
    for (const ImageSection& section : sections_) {
        if (mprotect(reinterpret_cast<void*>(section.address), section.size, section.protection) !=
            0) {
            return fail(Printf("section %s cannot be given its protection (%s)",
                               section.name.c_str(), strerror(errno)));
        }
    }
    return true;
}

// The bound on rva matters where addresses are 32 bits: an rva of 0x100000000 would be cut to zero
// when added to the base and look like the headers. A length of zero passes for any rva up to the
// image's size.
bool PeImage::Readable(uint64_t rva, uint64_t length) const {
    return ReadableAt(base_ + rva, length) == length && rva <= size_;
}

bool PeImage::Executable(uint64_t rva) const {
    for (const ImageSection& section : sections_) {
        // One unsigned comparison tests both ends. For a section at 0x5000 of size 0x1000, 0x5FFF
        // gives 0xFFF and is inside, while 0x4FFF wraps to a huge number and is not.
        if (base_ + rva - section.address < section.size) {
            return (section.protection & PROT_EXEC) != 0;
        }
    }
    return false;
}

// How many of the wanted bytes can be read from the address on, up to the end of the headers or of
// its section, even if a readable section follows. The trap handlers ask for 15 bytes at the
// faulting instruction: 4 bytes before a section's end they get 4. Zero for a gap, an unreadable
// section or an address outside the image.
size_t PeImage::ReadableAt(uintptr_t address, size_t wanted) const {
    if (address - base_ < headers_span_) {
        return std::min<size_t>(wanted, headers_span_ - (address - base_));
    }
    for (const ImageSection& section : sections_) {
        if (address - section.address < section.size && (section.protection & PROT_READ) != 0) {
            return std::min<size_t>(wanted, section.size - (address - section.address));
        }
    }
    return 0;
}

// Finds the first function that begins above rva and steps back to the only one that can hold it.
// With functions at 0x1000-0x1040 and 0x1050-0x1080, 0x1045 leads back to the first, whose end it
// has passed, so the result is null. The pointer is into functions_, which does not change after
// the load. An x86 image has no table, so the answer there is always null.
const RuntimeFunction* PeImage::FunctionAt(uint32_t rva) const {
    auto it = std::upper_bound(
        functions_.begin(), functions_.end(), rva,
        [](uint32_t value, const RuntimeFunction& function) { return value < function.begin; });
    if (it == functions_.begin()) {
        return nullptr;
    }
    --it;
    return rva < it->end ? &*it : nullptr;
}

// The map only improves reports, so a file that cannot be opened and lines that do not fit the
// pattern are passed over without an error.
void PeImage::ReadMap(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return;
    }
    // lld-link's map: "Preferred load address is <hex>", then lines of
    // "<section>:<offset>  <name>  <address with the preferred base>  <object>".
    std::string line;
    // The header's base serves until the map states its own; the addresses on the lines behind
    // that statement are then measured from it.
    uint64_t preferred = preferred_base_;
    while (std::getline(in, line)) {
        unsigned long long value = 0;
        if (sscanf(line.c_str(), " Preferred load address is %llx", &value) == 1) {
            preferred = value;
            continue;
        }
        unsigned section = 0;
        unsigned offset = 0;
        char name[512];
        unsigned long long address = 0;
        int consumed = 0;
        // The width 511 leaves room for the NUL in `name`. %n is not counted by sscanf, so four is
        // the full number of matches. Symbols of section 0 are absolute values, not places in the
        // image.
        if (sscanf(line.c_str(), " %4x:%8x %511s %16llx%n", &section, &offset, name, &address,
                   &consumed) != 4 ||
            section == 0) {
            continue;
        }
        // The first test keeps the subtraction from wrapping, and the second makes the cast to 32
        // bits below lossless.
        if (address < preferred || address - preferred >= size_) {
            continue;
        }
        // Stored as an RVA, so the name holds wherever the image was mapped: 0x140001010 with the
        // base 0x140000000 is 0x1010.
        symbols_.push_back({uint32_t(address - preferred), Undecorate(name)});
    }
    // NameOf searches by halves and needs this order; the map need not list its symbols by
    // address.
    std::sort(symbols_.begin(), symbols_.end(),
              [](const Symbol& a, const Symbol& b) { return a.rva < b.rva; });
}

// Tries the map's symbols, then the function table, then the plain offset in the image, so an
// address always gets some text. One outside this image is given as a bare number.
std::string PeImage::NameOf(uintptr_t address) const {
    if (!Contains(address)) {
        return Printf("0x%llx", static_cast<unsigned long long>(address));
    }
    const uint32_t rva = uint32_t(address - base_);
    const RuntimeFunction* function = FunctionAt(rva);
    auto symbol = std::upper_bound(symbols_.begin(), symbols_.end(), rva,
                                   [](uint32_t value, const Symbol& s) { return value < s.rva; });
    // The symbol before the first one above the address is the nearest candidate. It is dropped if
    // a function without a symbol starts in between: with a symbol at 0x1000 and a function at
    // 0x1050, address 0x1060 becomes "dev.sys!sub_1050+0x10" and not the symbol + 0x60.
    if (symbol != symbols_.begin()) {
        --symbol;
        // A symbol names the address when no function starts between them.
        if (function == nullptr || symbol->rva >= function->begin) {
            return Printf("%s+0x%x", symbol->name.c_str(), rva - symbol->rva);
        }
    }
    if (function != nullptr) {
        return Printf("%s!sub_%x+0x%x", name_.c_str(), function->begin, rva - function->begin);
    }
    return Printf("%s+0x%x", name_.c_str(), rva);
}

// Compares with the undecorated names, so callers ask for "Class::Method". Overloads share that
// text, and as the symbols are sorted by address, the lowest one is returned. Without a map
// nothing is found.
std::optional<uintptr_t> PeImage::FindSymbol(const std::string& name) const {
    for (const Symbol& symbol : symbols_) {
        if (symbol.name == name) {
            return base_ + symbol.rva;
        }
    }
    return std::nullopt;
}

}  // namespace qev::image
