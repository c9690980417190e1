// What the tests of the x64 image loader share: the images they load (the tests' own, built
// with the Windows toolchain, and the Windows build's qev.sys), byte-level edits of a PE file
// for damaged copies, and a builder of small synthetic images.
#pragma once

#include <algorithm>
#include <optional>

#include "platform/src/image/pe_image.h"
#include "tests/support/image_file_fixture.h"

namespace qev::test {

#define QEV_REQUIRE_TEST_IMAGE() QEV_REQUIRE_TEST_IMAGE_OF("x64")

inline std::string SectionName(const Bytes& b, const PeLayout& layout, unsigned index) {
    const char* name = reinterpret_cast<const char*>(b.data() + layout.Section(index));
    return std::string(name, strnlen(name, 8));
}

// ----- a small synthetic PE32+ image: sections of 4 KiB at most, laid out from RVA 0x1000
struct PeBuilder {
    struct Section {
        std::string name;
        uint32_t characteristics;
        Bytes data;
    };
    static constexpr uint32_t kCode = 0x60000020;   // code, execute, read
    static constexpr uint32_t kRdata = 0x40000040;  // initialized data, read
    static constexpr uint32_t kData = 0xC0000040;   // initialized data, read, write

    uint16_t machine = 0x8664;
    uint64_t image_base = 0x140000000;
    uint32_t entry = 0;
    uint32_t directory_rva[16] = {};
    uint32_t directory_size[16] = {};
    std::vector<Section> sections;

    // The RVA section `index` gets.
    static uint32_t Rva(unsigned index) { return 0x1000 * (index + 1); }

    Bytes Build() const {
        const uint32_t headers = 0x400;
        Bytes out(headers, 0);
        out[0] = 'M';
        out[1] = 'Z';
        Write32(out, 0x3C, 0x80);
        Write32(out, 0x80, 0x00004550);
        const size_t file = 0x84;
        Write16(out, file + 0, machine);
        Write16(out, file + 2, uint16_t(sections.size()));
        Write16(out, file + 16, 240);
        Write16(out, file + 18, 0x0022);
        const size_t opt = file + 20;
        Write16(out, opt + 0, 0x020B);
        Write32(out, opt + 16, entry);
        Write64(out, opt + 24, image_base);
        Write32(out, opt + 32, 0x1000);
        Write32(out, opt + 36, 0x200);
        Write32(out, opt + 56, Rva(unsigned(sections.size())));
        Write32(out, opt + 60, headers);
        Write16(out, opt + 68, 1);  // native
        Write32(out, opt + 108, 16);
        for (unsigned i = 0; i < 16; ++i) {
            Write32(out, opt + 112 + 8 * i, directory_rva[i]);
            Write32(out, opt + 116 + 8 * i, directory_size[i]);
        }
        size_t raw = headers;
        for (unsigned i = 0; i < sections.size(); ++i) {
            const Section& s = sections[i];
            const size_t at = opt + 240 + 40 * i;
            memcpy(out.data() + at, s.name.data(), std::min<size_t>(s.name.size(), 8));
            Write32(out, at + 8, uint32_t(s.data.size()));
            Write32(out, at + 12, Rva(i));
            const uint32_t raw_size = uint32_t((s.data.size() + 0x1FF) & ~size_t(0x1FF));
            Write32(out, at + 16, raw_size);
            Write32(out, at + 20, uint32_t(raw));
            Write32(out, at + 36, s.characteristics);
            Bytes padded = s.data;
            padded.resize(raw_size, 0);
            out.insert(out.end(), padded.begin(), padded.end());
            raw += raw_size;
        }
        return out;
    }
};

}  // namespace qev::test
