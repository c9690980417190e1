// What the tests of the x86 image loader share: the images they load (the tests' own, built with
// the Windows toolchain, and the Windows build's qev.sys) and byte-level edits of a PE32 file for
// damaged copies.
#pragma once

#include "platform/src/image/pe_image.h"
#include "tests/support/image_file_fixture.h"

namespace qev::test {

#define QEV_REQUIRE_TEST_IMAGE() QEV_REQUIRE_TEST_IMAGE_OF("x86")

// A PE32 file's headers, found by their offsets (independently of the loader).
struct Pe32Layout {
    size_t file = 0;      // the COFF file header
    size_t optional = 0;  // the optional header
    size_t sections = 0;  // the section table
    unsigned section_count = 0;

    explicit Pe32Layout(const Bytes& image) {
        file = Read32(image, 0x3C) + 4;
        optional = file + 20;
        sections = optional + Read16(image, file + 16);
        section_count = Read16(image, file + 2);
    }
    size_t Directory(unsigned index) const { return optional + 96 + 8 * index; }
    size_t Section(unsigned index) const { return sections + 40 * index; }
    // The file offset of an RVA, through the section table; npos when no section's data holds it.
    size_t FileOffsetOf(const Bytes& b, uint32_t rva) const {
        return ::qev::test::FileOffsetOf(b, *this, rva);
    }
};

}  // namespace qev::test
