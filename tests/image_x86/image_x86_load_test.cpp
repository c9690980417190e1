// The loader of x86 images in the 32-bit build: the tests' own image and the Windows build's x86
// qev.sys mapped at another base and bound to the emulation, each import in the convention the
// DDK declares for it, and images of another kind or with damage refused for their fault.
#include <strings.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "image_x86_fixture.h"
#include "platform/machine.h"
#include "platform/src/image/exports.h"
#include "platform/src/image/image_call.h"

namespace qev::test {
namespace {

using image::LoadOptions;
using image::PeImage;

// Every import of QEVTEST.SYS bound to a stand-in of the right convention: only the binding is
// looked at here.
std::optional<image::ImportTarget> AnyTestService(const std::string& module,
                                                  const std::string& name) {
    // Static storage keeps this address valid for as long as an image bound to it exists. Routines
    // and data can share it because the tests that use this resolver load the image and never call
    // into it.
    static int stand_in = 0;
    // The case of the module's name is ignored: the image spells it QEVTEST.SYS.
    if (strcasecmp(module.c_str(), "qevtest.sys") == 0) {
        // The second field marks TestData as data, which decides between direct binding and a
        // boundary. The 4 stack bytes are not true of each routine (TestSum6 takes six 32-bit
        // arguments, 24 bytes), so an image bound this way must not be run.
        return image::ImportTarget{&stand_in, name == "TestData", CallConvention::kStdcall, 4};
    }
    return image::EmulationExports()(module, name);
}

// Takes the bytes by value and moves them on, so a caller that passes an lvalue keeps its own copy
// unchanged.
std::unique_ptr<PeImage> LoadBytes(Bytes bytes, std::string* error) {
    LoadOptions options;
    options.resolver = AnyTestService;
    return PeImage::LoadBytes(std::move(bytes), "copy.sys", options, error);
}

TEST(TestImageLoadX86, BindsTheHandlerItselfRoutinesThroughBoundariesAndDataDirectly) {
    QEV_REQUIRE_TEST_IMAGE();
    LoadOptions options;
    options.resolver = AnyTestService;
    std::string error;
    std::unique_ptr<PeImage> image = PeImage::Load(TestImagePath(), options, &error);
    ASSERT_NE(image, nullptr) << error;
    std::set<std::string> names;
    for (const image::ImageImport& import : image->imports()) {
        const std::string name = import.module + "!" + import.name;
        names.insert(name);
        // This must be asked before the general case: the handler is a routine too, and the last
        // branch would expect a boundary for it.
        if (import.name == "_except_handler3") {
            EXPECT_EQ(import.bound, reinterpret_cast<void*>(&image::qev_except_handler3))
                << "the dispatcher calls the handler itself";
        } else if (import.data) {
            // The image reads and writes the variable through this pointer, so a boundary in its
            // place would be taken for the data.
            EXPECT_EQ(import.bound, import.target) << name;
        } else {
            EXPECT_NE(import.bound, import.target) << name << " goes through a boundary";
        }
    }
    // Equal sets catch an import that is missing as well as one too many; an import added to the
    // test image has to be added here too.
    EXPECT_EQ(names, (std::set<std::string>{
                         "HAL.dll!KeGetCurrentIrql", "HAL.dll!KfAcquireSpinLock",
                         "HAL.dll!KfLowerIrql", "HAL.dll!KfRaiseIrql", "HAL.dll!KfReleaseSpinLock",
                         "ntoskrnl.exe!_except_handler3", "ntoskrnl.exe!memcpy",
                         "ntoskrnl.exe!memmove", "ntoskrnl.exe!memset", "QEVTEST.SYS!TestCallBack",
                         "QEVTEST.SYS!TestCdecl", "QEVTEST.SYS!TestData", "QEVTEST.SYS!TestFast",
                         "QEVTEST.SYS!TestRaise", "QEVTEST.SYS!TestSum6"}));
}

TEST(DamagedImagesX86, ImagesOfAnotherKindOrWithDamageAreRefusedForTheirFault) {
    QEV_REQUIRE_TEST_IMAGE();
    const Bytes original = ReadFile(TestImagePath());
    // The offsets are worked out once from the undamaged bytes and serve each damaged copy, since
    // the damage overwrites fields in place and moves nothing.
    const Pe32Layout layout(original);
    // The first base relocation, whatever its page.
    const uint32_t reloc_rva = Read32(original, layout.Directory(5));
    const size_t reloc_at = FileOffsetOf(original, layout, reloc_rva);
    ASSERT_NE(reloc_at, std::string::npos);
    // A relocation block starts with 8 bytes, its page and its size, and 16-bit entries follow.
    // The top 4 bits of an entry are its type and the low 12 the offset in the page: 0x3010 is
    // type 3 at offset 0x010.
    ASSERT_EQ(Read16(original, reloc_at + 8) >> 12, 3) << "an x86 image's relocations are HIGHLOW";

    // The damage is a plain function pointer, so the lambdas capture nothing and get the layout
    // and the relocation's offset as arguments.
    struct Case {
        const char* what;
        void (*damage)(Bytes&, const Pe32Layout&, size_t reloc_at);
        const char* expected;
    } cases[] = {
        {"an x64 machine",
         [](Bytes& b, const Pe32Layout& l, size_t) { Write16(b, l.file, 0x8664); },
         "not x86 (0x014c): this loader runs x86 images only"},
        {"a PE32+ optional header",
         [](Bytes& b, const Pe32Layout& l, size_t) { Write16(b, l.optional, 0x020B); },
         "PE32+ (a 64-bit image): this loader runs PE32 images only"},
        {"a 64-bit relocation",
         [](Bytes& b, const Pe32Layout&, size_t at) {
             // Changes the type alone and keeps the offset in the page: 0x3010 becomes 0xA010.
             Write16(b, at + 8, uint16_t((10 << 12) | (Read16(b, at + 8) & 0xFFF)));
         },
         "is not one that an x86 image uses (only 32-bit addresses, type 3)"},
        {"an exception directory",
         [](Bytes& b, const Pe32Layout& l, size_t) {
             // A directory entry is an RVA followed by a size. The import directory's RVA is
             // borrowed so that the new entry points at something inside the image.
             Write32(b, l.Directory(3), Read32(b, l.Directory(1)));
             Write32(b, l.Directory(3) + 4, 12);
         },
         "exception directory, which no x86 image has"},
        {"an import by ordinal",
         [](Bytes& b, const Pe32Layout& l, size_t) {
             // Follows the import directory to its first descriptor, whose first field is the RVA
             // of the lookup table, and overwrites that table's first entry. The RVAs have to be
             // turned into file offsets at each step, because the bytes are not mapped yet.
             const uint32_t descriptor = Read32(b, l.Directory(1));
             const size_t at = FileOffsetOf(b, l, descriptor);
             const size_t lookup = FileOffsetOf(b, l, Read32(b, at));
             // The top bit marks an import by ordinal and the low 16 bits hold the ordinal, here
             // 7.
             Write32(b, lookup, 0x80000007);
         },
         "is imported by ordinal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that one fault cannot hide behind the one before it.
        Bytes damaged = original;
        c.damage(damaged, layout, reloc_at);
        std::string error;
        EXPECT_EQ(LoadBytes(damaged, &error), nullptr);
        // A null image is not enough: the message must name this case's fault, or the loader
        // stumbled over something else.
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

TEST(DamagedImagesX86, TheX64ImageIsRefusedByTheX86Loader) {
    QEV_REQUIRE_FILE(WindowsX64Image(), "the Windows build's x64 qev.sys");
    std::string error;
    EXPECT_EQ(PeImage::Load(WindowsX64Image(), LoadOptions{image::EmulationExports()}, &error),
              nullptr);
    EXPECT_NE(error.find("qev.sys: the image is for machine 0x8664 (x64), not x86"),
              std::string::npos)
        << error;
}

// The names the x86 image's objects link their imports by, from the link map: "__imp_" and the
// decorated name, e.g. "__imp_@IofCompleteRequest@8".
std::set<std::string> LinkedImportNames(const std::string& map) {
    // A map that cannot be opened yields an empty set, not an error; the caller has to check for
    // that.
    std::ifstream in(map);
    std::set<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string place, name;
        // The name is the second field of a line. Lines with fewer fields, or whose second field
        // lacks the prefix, are passed over.
        if (fields >> place >> name && name.rfind("__imp_", 0) == 0) {
            // Drops the 6 characters of "__imp_", so "__imp___vsnprintf" gives "__vsnprintf".
            names.insert(name.substr(6));
        }
    }
    return names;
}

TEST(QevSysLoadX86, MapsAtAnotherBaseWithEveryImportBoundInTheDdksConvention) {
    QEV_REQUIRE_FILE(WindowsX86Image(), "the Windows build's x86 qev.sys");
    LoadOptions options{image::EmulationExports()};
    options.map_path = WindowsX86Map();
    std::string error;
    std::unique_ptr<PeImage> image = PeImage::Load(WindowsX86Image(), options, &error);
    ASSERT_NE(image, nullptr) << error;
    // Only at a base other than the preferred one do the relocations matter, so this gives the
    // count below its meaning.
    EXPECT_NE(image->base(), image->preferred_base());
    EXPECT_GT(image->relocations_applied(), 300u);
    ASSERT_TRUE(image->has_map());
    EXPECT_EQ(image->NameOf(reinterpret_cast<uintptr_t>(image->entry())), "_DriverEntry@8+0x0");

    // The decorated name of each import says the convention and the bytes of arguments that
    // the DDK's declaration gave the driver's objects: each must be the table's.
    const std::set<std::string> linked = LinkedImportNames(WindowsX86Map());
    ASSERT_FALSE(linked.empty());
    std::set<std::string> bound;
    for (const image::ImageImport& import : image->imports()) {
        // The handler skips the table lookup, so its decorated name is written out: the C
        // convention puts one more underscore before the one it has.
        if (import.name == "_except_handler3") {
            bound.insert("__except_handler3");  // the dispatcher's own, of the C convention
            continue;
        }
        const ImageExport* entry = FindImageExport(import.module.c_str(), import.name.c_str());
        ASSERT_NE(entry, nullptr) << import.name;
        bound.insert(DecoratedName(*entry));
    }
    // A wrong convention or argument size in the table shows up here as a name on one side only:
    // 20 bytes instead of 24 would give "@20" where the map has "@24".
    EXPECT_EQ(bound, linked);
}

// The decorations tell the conventions apart: "@name@bytes" is fastcall, "_name@bytes" stdcall,
// and a bare "_name" the C convention or data. Six 4-byte arguments make the 24 of
// MmMapLockedPagesSpecifyCache.
TEST(ImageExportsX86, TheTablesConventionsAreTheDeclaredOnes) {
    struct Case {
        const char* module;
        const char* name;
        const char* decorated;
    } cases[] = {
        {"ntoskrnl.exe", "IofCompleteRequest", "@IofCompleteRequest@8"},
        {"HAL.dll", "KfAcquireSpinLock", "@KfAcquireSpinLock@4"},
        {"HAL.dll", "KfReleaseSpinLock", "@KfReleaseSpinLock@8"},
        {"HAL.dll", "KeGetCurrentIrql", "_KeGetCurrentIrql@0"},
        {"ntoskrnl.exe", "MmMapLockedPagesSpecifyCache", "_MmMapLockedPagesSpecifyCache@24"},
        {"ntoskrnl.exe", "memcpy", "_memcpy"},
        {"ntoskrnl.exe", "_vsnprintf", "__vsnprintf"},
        {"ntoskrnl.exe", "SeExports", "_SeExports"},
    };
    for (const Case& c : cases) {
        const ImageExport* entry = FindImageExport(c.module, c.name);
        ASSERT_NE(entry, nullptr) << c.name;
        EXPECT_EQ(DecoratedName(*entry), c.decorated);
    }
    // The kernel's x64 spin locks are the HAL's fastcall routines on x86.
    EXPECT_EQ(FindImageExport("ntoskrnl.exe", "KeAcquireSpinLockRaiseToDpc"), nullptr);
    // The lookup goes by module as well as name: the same routine is found under HAL.dll above.
    EXPECT_EQ(FindImageExport("ntoskrnl.exe", "KeGetCurrentIrql"), nullptr);
    // fastcall: both arguments of KfReleaseSpinLock in registers, none on the stack.
    EXPECT_EQ(FindImageExport("HAL.dll", "KfReleaseSpinLock")->stack_bytes, 0);
    // stdcall passes all six 4-byte arguments on the stack. The decorated number of a fastcall
    // name counts register arguments too, which is why KfReleaseSpinLock has "@8" but 0 stack
    // bytes.
    EXPECT_EQ(FindImageExport("ntoskrnl.exe", "ZwOpenFile")->stack_bytes, 24);

    // Called as an x86 image calls them.
    Machine machine;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    using Acquire = KIRQL(__attribute__((fastcall))*)(PKSPIN_LOCK);
    using Release = void(__attribute__((fastcall))*)(PKSPIN_LOCK, KIRQL);
    // The pointer's type must carry the fastcall attribute: without it the lock's address would be
    // pushed on the stack, while the routine looks for it in ECX.
    auto acquire =
        reinterpret_cast<Acquire>(FindImageExport("HAL.dll", "KfAcquireSpinLock")->address);
    auto release =
        reinterpret_cast<Release>(FindImageExport("HAL.dll", "KfReleaseSpinLock")->address);
    // Acquiring raises the IRQL and returns the level before, which has to be kept for the
    // release.
    const KIRQL old = acquire(&lock);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_NE(lock, 0u);
    // Releasing frees the lock and lowers the IRQL to the level handed in, so both are checked
    // afterwards.
    release(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock, 0u);
}

}  // namespace
}  // namespace qev::test
