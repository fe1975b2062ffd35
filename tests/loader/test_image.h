// A small i386 driver image built in memory, whose every part lies at a fixed place, so that a
// test can name exactly the byte it breaks. Four sections, each 0x200 bytes in the file:
//   .text   code (read, execute)         at 0x1000, its first byte the entry point
//   .idata  imports (read-only data)     at 0x2000
//   .data   writable data                at 0x3000, 0x800 bytes of which the file holds 0x200
//   .reloc  base relocations (read-only) at 0x4000
// Runs on: the test's thread, which builds the image; no IRQL: outside the kernel model.
#pragma once

#include "platform/loader/pe_image.h"
#include "tests/loader/byte_fields.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace loadertest {

inline constexpr uint32_t kPreferredBase = 0x10000;
inline constexpr uint32_t kPeOffset = 0x40;
inline constexpr uint32_t kSectionTableOffset = kPeOffset + pe::kOptionalHeaderOffset + 224;
inline constexpr uint32_t kSizeOfImage = 0x5000;
inline constexpr uint32_t kSectionFileBytes = 0x200;

enum SectionIndex : uint32_t { kText = 0, kImports = 1, kData = 2, kRelocations = 3 };
inline constexpr uint32_t kSectionRva[] = {0x1000, 0x2000, 0x3000, 0x4000};
inline constexpr uint32_t kSectionFileOffset[] = {0x200, 0x400, 0x600, 0x800};
inline constexpr uint32_t kDataVirtualSize = 0x800;

struct Import {
    std::string dll;
    std::vector<std::string> functions;
};

struct ImageParts {
    std::vector<uint8_t> code = {0xC3};  // ret
    std::vector<Import> imports;
    std::vector<uint32_t> addresses;  // relative addresses of 32-bit addresses to relocate
    std::vector<uint8_t> data;
};

struct BuiltImage {
    std::vector<uint8_t> file;
    std::map<std::string, uint32_t> slots;  // "dll!name" -> its import address table entry
    // File offsets of the first module's import parts, for tests that break one.
    uint32_t lookupTable = 0;
    uint32_t functionName = 0;
};

// A whole image with the checksum its header must hold.
BuiltImage BuildImage(const ImageParts &parts);

// Writes the file's checksum into its header again, after a test changed its bytes.
void Seal(std::vector<uint8_t> &file);

// Makes the file hold the whole page of .reloc, the bytes after what it held set to `fill`.
void FillRelocationPage(BuiltImage &built, uint8_t fill);

// Code that returns at once, with a 32-bit address of .data at 0x1010; .data holding an
// address of its own at 0x3004; both relocated. Imports two routines from ntoskrnl.exe and one
// from scsiport.sys.
inline constexpr uint32_t kCodeAddressAt = 0x1010;
inline constexpr uint32_t kDataAddressAt = 0x3004;
ImageParts ExampleParts();

// File offsets of a field in the headers ("PE\0\0" relative) and in a section header.
constexpr uint32_t HeaderField(uint32_t offset)
{
    return kPeOffset + offset;
}
constexpr uint32_t SectionField(SectionIndex index, uint32_t offset)
{
    return kSectionTableOffset + index * pe::kSectionHeaderSize + offset;
}
constexpr uint32_t DirectoryField(pe::DirectoryIndex index, uint32_t offset)
{
    return HeaderField(pe::kDataDirectoriesOffset + index * 8 + offset);
}
constexpr uint32_t RvaToFile(SectionIndex index, uint32_t rva)
{
    return kSectionFileOffset[index] + (rva - kSectionRva[index]);
}

// Where the import descriptors and the first base relocation block lie in the file.
inline constexpr uint32_t kDescriptorsFileOffset = 0x400;
inline constexpr uint32_t kRelocationBlockFileOffset = 0x800;

}  // namespace loadertest
