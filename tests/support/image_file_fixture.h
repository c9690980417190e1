// What the tests of the image loaders of either machine share: the images they load (the tests'
// own, built with the Windows toolchain, and the Windows builds' qev.sys) and byte-level reads and
// edits of a PE file for damaged copies.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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
inline std::string WindowsImagePath(const char* build) {
    return std::string(build) + "/package/qev.sys";
}
inline std::string WindowsX64Image() {
    return WindowsImagePath(QEV_WINDOWS_X64_BUILD);
}
inline std::string WindowsX64Map() {
    return std::string(QEV_WINDOWS_X64_BUILD) + "/qev.map";
}
inline std::string WindowsX86Image() {
    return WindowsImagePath(QEV_WINDOWS_X86_BUILD);
}
inline std::string WindowsX86Map() {
    return std::string(QEV_WINDOWS_X86_BUILD) + "/qev.map";
}

// `machine` names the test image in the skip's message.
#define QEV_REQUIRE_TEST_IMAGE_OF(machine)                                            \
    do {                                                                              \
        if (::qev::test::TestImagePath().empty()) {                                   \
            GTEST_SKIP() << "the " << (machine) << " test image was not built: this " \
                         << "build lacks " << QEV_TEST_IMAGE_MISSING;                 \
        }                                                                             \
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
inline void Write64(Bytes& b, size_t at, uint64_t v) {
    memcpy(b.data() + at, &v, 8);
}

// The file offset of an RVA, through the section table of `layout` (a PE32 or PE32+ file's
// headers); npos when no section's data holds it.
template <typename Layout>
size_t FileOffsetOf(const Bytes& b, const Layout& layout, uint32_t rva) {
    for (unsigned i = 0; i < layout.section_count; ++i) {
        const uint32_t va = Read32(b, layout.Section(i) + 12);
        const uint32_t raw_size = Read32(b, layout.Section(i) + 16);
        const uint32_t raw = Read32(b, layout.Section(i) + 20);
        if (rva >= va && rva - va < raw_size) {
            return raw + (rva - va);
        }
    }
    return std::string::npos;
}

}  // namespace qev::test
