// What the tests of the image loaders of either machine share: the images they load (the tests'
// own, built with the Windows toolchain, and the Windows builds' qev.sys), byte-level reads and
// edits of a PE file for damaged copies, and a folder to write them to.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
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

// A folder of its own for the copies a test writes, removed with what it holds.
class ScratchFolder {
  public:
    ScratchFolder() {
        char pattern[] = "/tmp/qev-image-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) {
            ADD_FAILURE() << "no scratch folder: " << strerror(errno);
        }
        path_ = made != nullptr ? made : "";
    }
    ~ScratchFolder() {
        for (const std::string& file : files_) {
            unlink(file.c_str());
        }
        if (!path_.empty()) {
            rmdir(path_.c_str());
        }
    }
    std::string Write(const std::string& name, const Bytes& bytes) {
        const std::string file = path_ + "/" + name;
        FILE* out = fopen(file.c_str(), "wb");
        if (out == nullptr) {
            ADD_FAILURE() << "cannot write " << file << ": " << strerror(errno);
        } else {
            fwrite(bytes.data(), 1, bytes.size(), out);
            fclose(out);
        }
        files_.push_back(file);
        return file;
    }

  private:
    std::string path_;
    std::vector<std::string> files_;
};

// Renames an import by rewriting its name in the file's hint/name table (the name of a routine
// the driver calls, so that no other string holds it).
inline bool RenameImport(Bytes& file, const std::string& from, const std::string& to) {
    const std::string needle = from + '\0';
    auto at = std::search(file.begin(), file.end(), needle.begin(), needle.end());
    if (at == file.end() || from.size() != to.size()) {
        return false;
    }
    std::copy(to.begin(), to.end(), at);
    return true;
}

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

// A PE file's headers, found by their offsets (independently of the loader). The data directories
// follow the optional header's first kDirectories bytes: 112 in a PE32+ file, 96 in a PE32 one.
template <size_t kDirectories>
struct PeHeaders {
    size_t pe = 0;        // "PE\0\0"
    size_t file = 0;      // the COFF file header
    size_t optional = 0;  // the optional header
    size_t sections = 0;  // the section table
    unsigned section_count = 0;

    explicit PeHeaders(const Bytes& image) {
        pe = Read32(image, 0x3C);
        file = pe + 4;
        optional = file + 20;
        sections = optional + Read16(image, file + 16);
        section_count = Read16(image, file + 2);
    }
    size_t Directory(unsigned index) const { return optional + kDirectories + 8 * index; }
    size_t Section(unsigned index) const { return sections + 40 * index; }
};
using PeLayout = PeHeaders<112>;   // PE32+, the x64 image's
using Pe32Layout = PeHeaders<96>;  // PE32, the x86 image's

// The file offset of an RVA, through the section table of `layout`; npos when no section's data
// holds it.
template <size_t kDirectories>
size_t FileOffsetOf(const Bytes& b, const PeHeaders<kDirectories>& layout, uint32_t rva) {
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
