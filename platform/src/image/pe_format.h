// The on-disk records of a PE32+ image and of the x64 unwind data, as the PE/COFF format and
// the x64 exception-handling format define them. Fields are read through ReadLe at their
// offsets, never by casting file bytes to these structures: a damaged image may put any record
// at any alignment, or cut it short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qev::image {

// Little-endian loads from a byte range whose bounds the caller has checked.
template <class T>
T ReadLe(const uint8_t* at) {
    T value;
    memcpy(&value, at, sizeof value);
    return value;
}

// ----- headers
constexpr uint16_t kDosMagic = 0x5A4D;  // "MZ"
constexpr size_t kDosNewHeaderOffset = 0x3C;
constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"

constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kMachineArm64 = 0xAA64;

// The COFF file header, behind the signature.
constexpr size_t kFileHeaderSize = 20;
constexpr size_t kFileMachine = 0;
constexpr size_t kFileNumberOfSections = 2;
constexpr size_t kFileSizeOfOptionalHeader = 16;
constexpr size_t kFileCharacteristics = 18;
constexpr uint16_t kFileRelocsStripped = 0x0001;
constexpr uint16_t kFileExecutableImage = 0x0002;

// The PE32+ optional header.
constexpr uint16_t kOptionalMagicPe32 = 0x010B;
constexpr uint16_t kOptionalMagicPe32Plus = 0x020B;
constexpr size_t kOptMagic = 0;
constexpr size_t kOptAddressOfEntryPoint = 16;
constexpr size_t kOptImageBase = 24;
constexpr size_t kOptSectionAlignment = 32;
constexpr size_t kOptFileAlignment = 36;
constexpr size_t kOptSizeOfImage = 56;
constexpr size_t kOptSizeOfHeaders = 60;
constexpr size_t kOptNumberOfRvaAndSizes = 108;
constexpr size_t kOptDataDirectories = 112;
// The PE32 optional header of an x86 image differs in its image base (32 bits, behind a base of
// data) and so in where its directories start.
constexpr size_t kOpt32ImageBase = 28;
constexpr size_t kOpt32NumberOfRvaAndSizes = 92;
constexpr size_t kOpt32DataDirectories = 96;
constexpr size_t kDataDirectorySize = 8;

enum DataDirectory : unsigned {
    kDirExport = 0,
    kDirImport = 1,
    kDirResource = 2,
    kDirException = 3,
    kDirSecurity = 4,  // a file offset, not an address: the image's signature
    kDirBaseReloc = 5,
    kDirDebug = 6,
    kDirTls = 9,
    kDirLoadConfig = 10,
    kDirBoundImport = 11,
    kDirIat = 12,
    kDirDelayImport = 13,
    kDirClr = 14,
    kDirCount = 16,
};

// A section header.
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kSecName = 0;
constexpr size_t kSecVirtualSize = 8;
constexpr size_t kSecVirtualAddress = 12;
constexpr size_t kSecSizeOfRawData = 16;
constexpr size_t kSecPointerToRawData = 20;
constexpr size_t kSecCharacteristics = 36;
constexpr uint32_t kScnUninitializedData = 0x00000080;
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemRead = 0x40000000;
constexpr uint32_t kScnMemWrite = 0x80000000;

// ----- base relocations: blocks of a page address, a block size and 16-bit entries
constexpr size_t kRelocBlockHeaderSize = 8;
constexpr unsigned kRelBasedAbsolute = 0;  // padding
constexpr unsigned kRelBasedHighLow = 3;   // a 32-bit address (x86)
constexpr unsigned kRelBasedDir64 = 10;

// ----- imports
constexpr size_t kImportDescriptorSize = 20;
constexpr size_t kImpOriginalFirstThunk = 0;
constexpr size_t kImpName = 12;
constexpr size_t kImpFirstThunk = 16;
constexpr uint64_t kImportByOrdinal = uint64_t(1) << 63;
constexpr uint32_t kImportByOrdinal32 = uint32_t(1) << 31;

// ----- the exception directory (.pdata) and unwind information (.xdata)
constexpr size_t kRuntimeFunctionSize = 12;
// An entry whose unwind address has this bit points at another entry, not at unwind data.
constexpr uint32_t kRuntimeFunctionIndirect = 1;

struct RuntimeFunction {
    uint32_t begin;
    uint32_t end;
    uint32_t unwind;
};

constexpr uint8_t kUnwFlagEHandler = 0x1;
constexpr uint8_t kUnwFlagUHandler = 0x2;
constexpr uint8_t kUnwFlagChainInfo = 0x4;
constexpr size_t kUnwindInfoHeaderSize = 4;

enum UnwindOp : uint8_t {
    kUwopPushNonvol = 0,
    kUwopAllocLarge = 1,
    kUwopAllocSmall = 2,
    kUwopSetFpreg = 3,
    kUwopSaveNonvol = 4,
    kUwopSaveNonvolFar = 5,
    kUwopSaveXmm128 = 8,
    kUwopSaveXmm128Far = 9,
    kUwopPushMachframe = 10,
};

// The scope table that __C_specific_handler finds behind the handler's address.
constexpr size_t kScopeRecordSize = 16;

}  // namespace qev::image
