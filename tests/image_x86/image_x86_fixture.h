// What the tests of the x86 image loader share: the images they load (the tests' own, built with
// the Windows toolchain, and the Windows build's qev.sys) and byte-level edits of a PE32 file for
// damaged copies.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/src/image/pe_image.h"

namespace qev::test {

using Bytes = std::vector<uint8_t>;

inline bool FileExists(const std::string& path) {
    return std::ifstream(path).good();
}

inline Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string TestImagePath() {
    return QEV_TEST_IMAGE;
}
inline std::string WindowsX86Image() {
    return std::string(QEV_WINDOWS_X86_BUILD) + "/package/qev.sys";
}
inline std::string WindowsX86Map() {
    return std::string(QEV_WINDOWS_X86_BUILD) + "/qev.map";
}
inline std::string WindowsX64Image() {
    return std::string(QEV_WINDOWS_X64_BUILD) + "/package/qev.sys";
}

#define QEV_REQUIRE_TEST_IMAGE()                                                  \
    do {                                                                          \
        if (::qev::test::TestImagePath().empty()) {                               \
            GTEST_SKIP() << "the x86 test image was not built: this build lacks " \
                         << QEV_TEST_IMAGE_MISSING;                               \
        }                                                                         \
    } while (0)

#define QEV_REQUIRE_FILE(path, what)                                       \
    do {                                                                   \
        if (!::qev::test::FileExists(path)) {                              \
            GTEST_SKIP() << (what) << " is not built (" << (path)          \
                         << "): scripts/test.sh --only windows builds it"; \
        }                                                                  \
    } while (0)

inline uint32_t Read32(const Bytes& b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}
inline uint16_t Read16(const Bytes& b, size_t at) {
    uint16_t v;
    memcpy(&v, b.data() + at, 2);
    return v;
}
inline void Write16(Bytes& b, size_t at, uint16_t v) {
    memcpy(b.data() + at, &v, 2);
}
inline void Write32(Bytes& b, size_t at, uint32_t v) {
    memcpy(b.data() + at, &v, 4);
}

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
        for (unsigned i = 0; i < section_count; ++i) {
            const uint32_t va = Read32(b, Section(i) + 12);
            const uint32_t raw_size = Read32(b, Section(i) + 16);
            const uint32_t raw = Read32(b, Section(i) + 20);
            if (rva >= va && rva - va < raw_size) {
                return raw + (rva - va);
            }
        }
        return std::string::npos;
    }
};

}  // namespace qev::test
