// The x64 image loader: the tests' own image and the Windows build's qev.sys mapped at another
// base, relocated, protected and bound; damaged copies refused for their fault.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "image_fixture.h"
#include "platform/src/image/exports.h"
#include "platform/src/image/image_call.h"

namespace qev::test {
namespace {

using image::ImportTarget;
using image::LoadOptions;
using image::PeImage;

// Stand-ins that are only bound, never called: one distinct address per name.
char g_routines[256];
// A separate array from the routines', so a data import and a routine never share an address even
// when their indexes are equal.
char g_variables[256];

// Builds a resolver that numbers each new module!name in the order it is first asked for and hands
// out the address at that index. Names in `missing` are answered with nullopt, before they take a
// number, which is how a test plays an export that does not exist.
image::ImportResolver StandIns(std::set<std::string> missing = {}) {
    // Held by shared_ptr because std::function copies its closure: all copies then go on with one
    // numbering. It also lets the lambda, whose call operator is const, add to the map.
    auto names = std::make_shared<std::map<std::string, size_t>>();
    return [names, missing](const std::string& module,
                            const std::string& name) -> std::optional<ImportTarget> {
        if (missing.count(name) != 0) {
            return std::nullopt;
        }
        const std::string key = module + "!" + name;
        // The size is read before the insertion, so the first key gets index 0 and the second 1. A
        // key already present keeps its old index, so asking again gives the same address. Past
        // 256 names the index wraps and addresses repeat.
        const size_t index = names->emplace(key, names->size()).first->second % 256;
        // Names are matched without their module. TestData is the variable the test image imports
        // and SeExports the one qev.sys imports; every other name is answered as a routine.
        const bool data = name == "TestData" || name == "SeExports";
        return ImportTarget{data ? &g_variables[index] : &g_routines[index], data};
    };
}

// The resolver is all that most tests set. A map path is passed only where a test needs a
// particular map, or a path with no file behind it.
LoadOptions Options(image::ImportResolver resolver, std::string map = {}) {
    LoadOptions options;
    options.resolver = std::move(resolver);
    options.map_path = std::move(map);
    return options;
}

// The protections /proc/self/maps shows for [start, start + size), one string per mapping.
std::set<std::string> MappedProtections(uintptr_t start, size_t size) {
    // Being a set, it folds mappings of equal protection into one string. A result equal to a
    // one-element set therefore says that everything mapped in the range has that one protection.
    std::set<std::string> seen;
    FILE* maps = fopen("/proc/self/maps", "r");
    char line[512];
    while (maps != nullptr && fgets(line, sizeof line, maps) != nullptr) {
        unsigned long low = 0;
        unsigned long high = 0;
        char perms[8] = {};
        // Both ranges are half open, so a neighbour that only touches does not count: for start
        // 0x1000 and size 0x1000, a mapping of 0x2000-0x3000 fails low < 0x2000.
        if (sscanf(line, "%lx-%lx %7s", &low, &high, perms) == 3 && low < start + size &&
            start < high) {
            // The fourth character tells private from shared ("r-xp"); it is dropped so that the
            // text compares with what ExpectedProtection builds.
            seen.insert(std::string(perms, 3));
        }
    }
    if (maps != nullptr) {
        fclose(maps);
    }
    return seen;
}

// Writes PROT_ flags the way the maps file does, each letter in its fixed place: PROT_READ |
// PROT_EXEC gives "r-x", and no flags give "---".
std::string ExpectedProtection(int protection) {
    std::string text = "---";
    if (protection & PROT_READ)
        text[0] = 'r';
    if (protection & PROT_WRITE)
        text[1] = 'w';
    if (protection & PROT_EXEC)
        text[2] = 'x';
    return text;
}

// The DIR64 relocations of a file: RVA of each address to relocate.
std::vector<uint32_t> Dir64Relocations(const Bytes& file) {
    PeLayout layout(file);
    std::vector<uint32_t> targets;
    // Data directory 5 holds the base relocations: the table's RVA, then its size in bytes. This
    // parse is independent of the loader's, so the two can be checked against each other.
    const uint32_t rva = Read32(file, layout.Directory(5));
    const uint32_t size = Read32(file, layout.Directory(5) + 4);
    if (size == 0) {
        return targets;
    }
    const size_t at = FileOffsetOf(file, layout, rva);
    // The table is a run of blocks, one per page: the page's RVA, the block's size, then 16-bit
    // entries. The size includes the 8-byte header, so a block of 12 bytes holds two entries. The
    // walk needs a well-formed table, since a block size of 0 would never move it on.
    for (size_t block = at; block < at + size;) {
        const uint32_t page = Read32(file, block);
        const uint32_t block_size = Read32(file, block + 4);
        for (size_t entry = block + 8; entry < block + block_size; entry += 2) {
            const uint16_t value = Read16(file, entry);
            // The top four bits are the type and the low twelve the offset in the page. With page
            // 0x3000, the entry 0xA010 is type 10 at RVA 0x3010. Other types, such as the type 0
            // used as padding, are not counted.
            if ((value >> 12) == 10) {
                targets.push_back(page + (value & 0xFFF));
            }
        }
        block += block_size;
    }
    return targets;
}

TEST(TestImageLoad, MapsAtAnotherBaseAppliesItsRelocationsAndUnmapsOnUnload) {
    QEV_REQUIRE_TEST_IMAGE();
    const Bytes file = ReadFile(TestImagePath());
    std::string error;
    auto image = PeImage::Load(TestImagePath(), Options(StandIns()), &error);
    ASSERT_NE(image, nullptr) << error;
    EXPECT_EQ(image->name(), "qev_test_image.sys");
    // At its preferred base the image would need no change, and the relocation checks below would
    // show nothing.
    EXPECT_NE(image->base(), image->preferred_base());
    const std::vector<uint32_t> targets = Dir64Relocations(file);
    ASSERT_FALSE(targets.empty()) << "the test image should need base relocations";
    EXPECT_EQ(image->relocations_applied(), targets.size());
    // Each relocated address points where the unrelocated one did, moved with the image.
    PeLayout layout(file);
    for (uint32_t rva : targets) {
        uint64_t original;
        memcpy(&original, file.data() + FileOffsetOf(file, layout, rva), 8);
        const uint64_t now = *reinterpret_cast<const uint64_t*>(image->base() + rva);
        // Both sides reduce to the RVA pointed at. If the file holds 0x140003010 for a preferred
        // base of 0x140000000, the offset is 0x3010, and the mapped value less the actual base
        // must give the same.
        EXPECT_EQ(now - image->base(), original - image->preferred_base()) << "at RVA " << rva;
    }
    // Kept in locals because the image object, and its answers to base() and size(), are gone
    // after the reset below.
    const uintptr_t base = image->base();
    const size_t size = image->size();
    EXPECT_EQ(image::FindLoadedImage(base + 0x1000), image.get());
    // Dropping the only owner is the unload: afterwards the address must lead to no loaded image
    // and the range must have no mapping left.
    image.reset();
    EXPECT_EQ(image::FindLoadedImage(base + 0x1000), nullptr);
    EXPECT_TRUE(MappedProtections(base, size).empty());
}

TEST(TestImageLoad, EachSectionGetsTheProtectionOfItsCharacteristics) {
    QEV_REQUIRE_TEST_IMAGE();
    std::string error;
    auto image = PeImage::Load(TestImagePath(), Options(StandIns()), &error);
    ASSERT_NE(image, nullptr) << error;
    // Each name is struck off when its section turns up, so whatever remains after the loop is a
    // section the image lacks.
    std::map<std::string, std::string> wanted = {
        {".text", "r-x"}, {".rdata", "r--"}, {".data", "rw-"}, {".pdata", "r--"}};
    for (const image::ImageSection& section : image->sections()) {
        if (wanted.count(section.name) != 0) {
            EXPECT_EQ(ExpectedProtection(section.protection), wanted[section.name]) << section.name;
            wanted.erase(section.name);
        }
        // Checked for all sections, listed above or not: what the loader reports must be what the
        // kernel really has in force for those pages.
        EXPECT_EQ(MappedProtections(section.address, section.size),
                  std::set<std::string>{ExpectedProtection(section.protection)})
            << section.name;
    }
    EXPECT_TRUE(wanted.empty()) << "sections missing from the image";
    EXPECT_EQ(MappedProtections(image->base(), 0x1000), std::set<std::string>{"r--"})
        << "the headers";
}

TEST(TestImageLoad, ImportsAreBoundByNameRoutinesThroughBoundariesDataDirectly) {
    QEV_REQUIRE_TEST_IMAGE();
    std::vector<std::string> asked;
    auto stand_ins = StandIns();
    auto resolver = [&](const std::string& module, const std::string& name) {
        asked.push_back(module + "!" + name);
        return stand_ins(module, name);
    };
    std::string error;
    auto image = PeImage::Load(TestImagePath(), Options(resolver), &error);
    ASSERT_NE(image, nullptr) << error;
    // The language handler is the dispatcher's own: the resolver is never asked for it.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "ntoskrnl.exe!__C_specific_handler"), 0);
    std::set<std::string> names;
    std::set<uint64_t> bound;
    for (const image::ImageImport& import : image->imports()) {
        names.insert(import.module + "!" + import.name);
        bound.insert(reinterpret_cast<uint64_t>(import.bound));
        if (import.name == "__C_specific_handler") {
            EXPECT_EQ(import.bound, reinterpret_cast<void*>(&image::qev_C_specific_handler));
        } else if (import.data) {
            EXPECT_EQ(import.name, "TestData");
            EXPECT_EQ(import.bound, import.target) << "a data import's slot holds the variable";
        } else {
            // A routine's slot must not hold the resolver's address itself, or the image would
            // call the target directly, without the boundary in between.
            EXPECT_NE(import.bound, import.target) << import.name << " bypasses its boundary";
        }
    }
    // Compared as whole sets, so an import that is missing and one that is unexpected both fail.
    EXPECT_EQ(names,
              (std::set<std::string>{"ntoskrnl.exe!__C_specific_handler", "ntoskrnl.exe!memcmp",
                                     "ntoskrnl.exe!memcpy", "ntoskrnl.exe!memmove",
                                     "ntoskrnl.exe!memset", "QEVTEST.SYS!TestSum6",
                                     "QEVTEST.SYS!TestRaise", "QEVTEST.SYS!TestCallBack",
                                     "QEVTEST.SYS!TestObserveIrql", "QEVTEST.SYS!TestData"}));
    // The import address table holds exactly what was bound.
    const Bytes file = ReadFile(TestImagePath());
    PeLayout layout(file);
    // Data directory 12 is the import address table, given as RVA and size. Its slots are 8 bytes
    // wide in an x64 image.
    const uint32_t iat = Read32(file, layout.Directory(12));
    const uint32_t iat_size = Read32(file, layout.Directory(12) + 4);
    std::set<uint64_t> slots;
    for (uint32_t at = 0; at < iat_size; at += 8) {
        const uint64_t value = *reinterpret_cast<const uint64_t*>(image->base() + iat + at);
        // A zero slot ends the run of one module's imports and is no binding.
        if (value != 0) {
            slots.insert(value);
        }
    }
    EXPECT_EQ(slots, bound);
}

TEST(TestImageLoad, NamesComeFromTheLinkMapOrFromTheFunctionTable) {
    QEV_REQUIRE_TEST_IMAGE();
    std::string error;
    auto image = PeImage::Load(TestImagePath(), Options(StandIns()), &error);
    ASSERT_NE(image, nullptr) << error;
    ASSERT_TRUE(image->has_map());
    const std::optional<uintptr_t> entry = image->FindSymbol("DriverEntry");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(image->entry()), *entry);
    EXPECT_EQ(image->NameOf(*entry + 3), "DriverEntry+0x3");
    const std::optional<uintptr_t> level = image->FindSymbol("Level");
    ASSERT_TRUE(level.has_value());
    EXPECT_EQ(image->NameOf(*level + 0x10), "Level+0x10");
    EXPECT_EQ(image::ImageAddressText(*level + 0x10), "Level+0x10 (qev_test_image.sys)");

    // Without the map, .pdata still gives each function its start.
    auto bare = PeImage::Load(TestImagePath(), Options(StandIns(), "/nonexistent.map"), &error);
    ASSERT_NE(bare, nullptr) << error;
    EXPECT_FALSE(bare->has_map());
    // The offset is carried over from the first image because `bare` has no symbols to ask. Both
    // come from the same file, so Level lies at the same RVA in each, though their bases differ.
    const uintptr_t rva = *level - image->base();
    char expected[64];
    // A function without a symbol is named by its start RVA in hex: for 0x1200 the text would be
    // "qev_test_image.sys!sub_1200+0x10".
    snprintf(expected, sizeof expected, "qev_test_image.sys!sub_%lx+0x10", rva);
    EXPECT_EQ(bare->NameOf(bare->base() + rva + 0x10), expected);
    // Outside every function: the image and the offset.
    const uintptr_t headers = bare->base() + 0x40;
    EXPECT_EQ(bare->NameOf(headers), "qev_test_image.sys+0x40");
}

// Two names are withheld at once to show that the loader gathers all the missing imports into one
// message and does not stop at the first.
TEST(TestImageLoad, AnImportTheEmulationLacksIsRefusedByName) {
    QEV_REQUIRE_TEST_IMAGE();
    std::string error;
    auto image =
        PeImage::Load(TestImagePath(), Options(StandIns({"TestRaise", "TestCallBack"})), &error);
    EXPECT_EQ(image, nullptr);
    EXPECT_NE(error.find("qev_test_image.sys: 2 imports the emulation does not provide"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("QEVTEST.SYS!TestRaise"), std::string::npos) << error;
    EXPECT_NE(error.find("QEVTEST.SYS!TestCallBack"), std::string::npos) << error;
}

// ----- damaged copies

// A base relocation block of one entry, written into the headers' slack (which maps at the
// same RVA as its file offset) and made the image's relocation directory.
void PutRelocation(Bytes& file, uint32_t page, uint16_t entry, uint32_t block_size = 12) {
    PeLayout layout(file);
    const uint32_t at = 0x300;
    Write32(file, at, page);
    // The default of 12 is the 8-byte header and two 16-bit entries. A caller may state a larger
    // size while the directory's own stays 12, which makes the block overrun its directory.
    Write32(file, at + 4, block_size);
    Write16(file, at + 8, entry);
    // A second entry of type 0 is padding, which brings the block to a multiple of four bytes.
    Write16(file, at + 10, 0);
    Write32(file, layout.Directory(5), at);
    Write32(file, layout.Directory(5) + 4, 12);
}

// Looks a section up by name and reads its virtual address, at offset 12 of the section header. An
// unknown name gives 0, which is the RVA of the headers and not of a section.
uint32_t SectionRva(const Bytes& file, const std::string& name) {
    PeLayout layout(file);
    for (unsigned i = 0; i < layout.section_count; ++i) {
        if (SectionName(file, layout, i) == name) {
            return Read32(file, layout.Section(i) + 12);
        }
    }
    return 0;
}

// The end of the section data the image is made of: a copy cut anywhere before it lacks part.
size_t EndOfSectionData(const Bytes& file) {
    PeLayout layout(file);
    size_t end = 0;
    for (unsigned i = 0; i < layout.section_count; ++i) {
        const uint32_t vsize = Read32(file, layout.Section(i) + 8);
        const uint32_t raw_size = Read32(file, layout.Section(i) + 16);
        const uint32_t raw = Read32(file, layout.Section(i) + 20);
        // Only the smaller of virtual and raw size is needed from the file; the rest is alignment
        // padding. Raw data at 0x400 with virtual size 0x150 and raw size 0x200 ends at 0x550, not
        // 0x600. A virtual size of 0 stands for the raw size.
        end = std::max<size_t>(end, raw + std::min(vsize == 0 ? raw_size : vsize, raw_size));
    }
    return end;
}

// One way to spoil a good image: `apply` edits the copy in place and may shorten it, and `message`
// is a part of the error text that shows the right check caught it.
struct Damage {
    const char* fault;
    std::function<void(Bytes&)> apply;
    const char* message;  // what the refusal must say
};

// The damages are found through each file's own headers, so the same list serves the test image
// and qev.sys. Each aims at a single check and leaves the rest of the file valid as far as it can,
// since an earlier refusal would carry another message.
std::vector<Damage> Damages() {
    return {
        {"cut short in its headers", [](Bytes& f) { f.resize(0x100); }, "truncated"},
        {"cut short in its last section", [](Bytes& f) { f.resize(EndOfSectionData(f) - 0x10); },
         "lies beyond the end of the file"},
        {"empty", [](Bytes& f) { f.clear(); }, "truncated"},
        {"no MZ signature", [](Bytes& f) { f[0] = 'X'; }, "MZ signature"},
        {"no PE signature", [](Bytes& f) { f[PeLayout(f).pe] = 'X'; }, "no PE signature"},
        {"an x86 machine", [](Bytes& f) { Write16(f, PeLayout(f).file, 0x014C); },
         "machine 0x014c (x86), not x64"},
        {"a PE32 optional header", [](Bytes& f) { Write16(f, PeLayout(f).optional, 0x010B); },
         "PE32 (a 32-bit image)"},
        {"a section past the end of the image",
         [](Bytes& f) {
             PeLayout l(f);
             // Offset 56 of the optional header is the size of the image, so the section now
             // starts exactly where the image ends. Using the last section keeps the order of
             // addresses intact.
             Write32(f, l.Section(l.section_count - 1) + 12, Read32(f, l.optional + 56));
         },
         "run past the end of the image"},
        {"a section's data past the end of the file",
         [](Bytes& f) { Write32(f, PeLayout(f).Section(0) + 20, 0x10000000); },
         "lies beyond the end of the file"},
        {"two sections at one address",
         [](Bytes& f) {
             PeLayout l(f);
             Write32(f, l.Section(1) + 12, Read32(f, l.Section(0) + 12));
         },
         "overlaps"},
        {"a section off its alignment",
         [](Bytes& f) {
             PeLayout l(f);
             // A small shift is enough: a section at 0x2000 would move to 0x2010, which is no
             // longer on a section boundary.
             Write32(f, l.Section(1) + 12, Read32(f, l.Section(1) + 12) + 0x10);
         },
         "is not aligned"},
        {"the entry point outside code",
         [](Bytes& f) { Write32(f, PeLayout(f).optional + 16, SectionRva(f, ".rdata")); },
         "the entry point"},
        {"the import directory outside the image",
         [](Bytes& f) {
             PeLayout l(f);
             Write32(f, l.Directory(1), Read32(f, l.optional + 56));
         },
         "import directory"},
        {"a relocation of a type x64 has not",
         [](Bytes& f) { PutRelocation(f, SectionRva(f, ".data"), uint16_t(5 << 12)); }, "type 5"},
        {"a relocation block larger than its directory",
         [](Bytes& f) { PutRelocation(f, SectionRva(f, ".data"), uint16_t(10 << 12), 0x1000); },
         "which its directory cannot hold"},
        {"a relocation outside the image",
         [](Bytes& f) { PutRelocation(f, 0x7FFFF000, uint16_t(10 << 12)); },
         "outside the image's sections"},
        {"a TLS directory",
         [](Bytes& f) {
             PeLayout l(f);
             // Directory 9 is the TLS directory and 40 its size in a 64-bit image. It points into
             // .rdata, a valid place, so the refusal is for having the directory at all and not
             // for a bad address.
             Write32(f, l.Directory(9), SectionRva(f, ".rdata"));
             Write32(f, l.Directory(9) + 4, 40);
         },
         "TLS directory"},
        {"unwind data with a code the unwinder does not know",
         [](Bytes& f) {
             PeLayout l(f);
             const uint32_t pdata = Read32(f, l.Directory(3));
             // A function entry is three 32-bit RVAs: begin, end and unwind data, the last at
             // offset 8.
             const uint32_t unwind = Read32(f, FileOffsetOf(f, l, pdata) + 8);
             const size_t info = FileOffsetOf(f, l, unwind);
             // Byte 2 counts the unwind codes, which start at byte 4 with two bytes each. A count
             // of at least 1 makes sure that the code spoiled next is read; the operation is in
             // the low four bits of its second byte, byte 5.
             f[info + 2] = std::max<uint8_t>(f[info + 2], 1);
             f[info + 5] = 0x06;  // the first code: operation 6
         },
         "not one this unwinder knows"},
        {"function entries out of order",
         [](Bytes& f) {
             PeLayout l(f);
             const size_t pdata = FileOffsetOf(f, l, Read32(f, l.Directory(3)));
             // Exchanges the first two 12-byte entries. Each stays valid in itself, and only the
             // ascending order that a lookup by address relies on is broken.
             std::swap_ranges(f.begin() + long(pdata), f.begin() + long(pdata) + 12,
                              f.begin() + long(pdata) + 12);
         },
         "out of order"},
        {"an import by ordinal",
         [](Bytes& f) {
             PeLayout l(f);
             const size_t descriptor = FileOffsetOf(f, l, Read32(f, l.Directory(1)));
             const size_t lookup = FileOffsetOf(f, l, Read32(f, descriptor));
             // In a 64-bit lookup entry the top bit says that the import is by ordinal, and the
             // low bits then hold the number, here 7, in place of the RVA of a name.
             Write64(f, lookup, (uint64_t(1) << 63) | 7);
         },
         "by ordinal"},
    };
}

// Runs the whole list over one file, each damage on a fresh copy so that faults do not add up. The
// bytes are loaded from memory under `name`, which the error must then begin with.
void ExpectDamagedCopiesRefused(const std::string& path, const std::string& name) {
    const Bytes original = ReadFile(path);
    for (const Damage& damage : Damages()) {
        Bytes copy = original;
        damage.apply(copy);
        std::string error;
        auto image = PeImage::LoadBytes(copy, name, Options(StandIns()), &error);
        EXPECT_EQ(image, nullptr) << name << " " << damage.fault << " was loaded";
        // rfind with position 0 can match only at the very start, so this tests for a prefix.
        EXPECT_EQ(error.rfind(name + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(damage.message), std::string::npos)
            << name << " " << damage.fault << ": " << error;
    }
    // And the undamaged copy loads, so that each refusal is the damage's.
    std::string error;
    EXPECT_NE(PeImage::LoadBytes(original, name, Options(StandIns()), &error), nullptr) << error;
}

TEST(DamagedImages, TestImageCopiesAreRefusedForTheirFault) {
    QEV_REQUIRE_TEST_IMAGE();
    ExpectDamagedCopiesRefused(TestImagePath(), "qev_test_image.sys");
}

TEST(DamagedImages, QevSysCopiesAreRefusedForTheirFault) {
    QEV_REQUIRE_FILE(WindowsX64Image(), "the x64 qev.sys");
    ExpectDamagedCopiesRefused(WindowsX64Image(), "qev.sys");
}

TEST(DamagedImages, EveryCutOfQevSysShortOfItsSectionDataIsRefused) {
    QEV_REQUIRE_FILE(WindowsX64Image(), "the x64 qev.sys");
    const Bytes original = ReadFile(WindowsX64Image());
    const size_t end = EndOfSectionData(original);
    // The same as end <= size: the cuts below then stay inside the file when they build their
    // iterators.
    ASSERT_LT(end, original.size() + 1);
    // An odd step puts the cuts at 0, 61, 122 and so on, at every alignment over the run, so they
    // also fall in the middle of fields and tables.
    for (size_t length = 0; length < end; length += 61) {
        Bytes copy(original.begin(), original.begin() + long(length));
        std::string error;
        auto image = PeImage::LoadBytes(copy, "qev.sys", Options(StandIns()), &error);
        EXPECT_EQ(image, nullptr) << "cut at " << length;
        // Which message appears depends on where the cut falls, in the headers or in a section's
        // data, so any of the three will do.
        EXPECT_TRUE(error.find("truncated") != std::string::npos ||
                    error.find("beyond the end of the file") != std::string::npos ||
                    error.find("beyond the file") != std::string::npos)
            << "cut at " << length << ": " << error;
    }
}

TEST(DamagedImages, TheX86ImageIsRefusedByTheX64Loader) {
    QEV_REQUIRE_FILE(WindowsX86Image(), "the x86 qev.sys");
    std::string error;
    auto image = PeImage::Load(WindowsX86Image(), Options(StandIns()), &error);
    EXPECT_EQ(image, nullptr);
    EXPECT_NE(error.find("qev.sys: the image is for machine 0x014c (x86), not x64"),
              std::string::npos)
        << error;
}

// ----- the Windows build's image

TEST(QevSysLoad, MapsAtAnotherBaseWithItsImportsBoundAndItsNames) {
    QEV_REQUIRE_FILE(WindowsX64Image(), "the x64 qev.sys");
    std::string error;
    auto image = PeImage::Load(WindowsX64Image(), Options(StandIns(), WindowsX64Map()), &error);
    ASSERT_NE(image, nullptr) << error;
    EXPECT_NE(image->base(), image->preferred_base());
    std::map<std::string, int> per_module;
    for (const image::ImageImport& import : image->imports()) {
        ++per_module[import.module];
        // The data flag comes from StandIns, which sets it for SeExports; the check is that the
        // loader passes it on unchanged for each import.
        EXPECT_EQ(import.data, import.name == "SeExports") << import.name;
        if (import.data) {
            EXPECT_EQ(import.bound, import.target);
        }
    }
    // Indexing a module that is absent adds it with a count of 0, so a missing module fails here.
    // HAL.dll is allowed below but not required.
    EXPECT_GT(per_module["NDIS.SYS"], 0);
    EXPECT_GT(per_module["ntoskrnl.exe"], 0);
    for (const auto& [module, count] : per_module) {
        EXPECT_TRUE(module == "NDIS.SYS" || module == "ntoskrnl.exe" || module == "HAL.dll")
            << module;
    }
    EXPECT_FALSE(image->functions().empty());
    for (const image::ImageSection& section : image->sections()) {
        EXPECT_EQ(MappedProtections(section.address, section.size),
                  std::set<std::string>{ExpectedProtection(section.protection)})
            << section.name;
    }
    ASSERT_TRUE(image->has_map());
    const std::optional<uintptr_t> entry = image->FindSymbol("DriverEntry");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(image->entry()), *entry);
    const std::optional<uintptr_t> shutdown = image->FindSymbol("MiniportShutdown");
    ASSERT_TRUE(shutdown.has_value());
    EXPECT_EQ(image::ImageAddressText(*shutdown + 5), "MiniportShutdown+0x5 (qev.sys)");
}

TEST(QevSysLoad, EveryImportResolvesAgainstTheEmulationsExports) {
    QEV_REQUIRE_FILE(WindowsX64Image(), "the x64 qev.sys");
    std::string error;
    auto image = PeImage::Load(WindowsX64Image(), Options(image::EmulationExports()), &error);
    ASSERT_NE(image, nullptr) << error;
    for (const image::ImageImport& import : image->imports()) {
        // The loader binds this handler itself and does not ask the resolver, so the export table
        // is not consulted for it.
        if (import.name == "__C_specific_handler") {
            continue;
        }
        const ImageExport* exported = FindImageExport(import.module.c_str(), import.name.c_str());
        ASSERT_NE(exported, nullptr) << import.module << "!" << import.name;
        // The target is compared and not the bound address, because a routine's slot holds its
        // boundary while `target` keeps what the resolver gave.
        EXPECT_EQ(import.target, exported->address) << import.name;
        EXPECT_EQ(import.data, exported->data) << import.name;
    }
}

}  // namespace
}  // namespace qev::test
