// A reader for the PE32 image format, enough of it to inspect a kernel-mode driver file:
// the headers, the section table, and the import, export and base relocation directories.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pe {

// Offsets within the headers, from the start of the "PE\0\0" signature.
inline constexpr uint32_t kMachineOffset = 4;
inline constexpr uint32_t kCharacteristicsOffset = 22;
inline constexpr uint32_t kOptionalHeaderOffset = 24;
inline constexpr uint32_t kEntryPointOffset = kOptionalHeaderOffset + 16;
inline constexpr uint32_t kChecksumOffset = kOptionalHeaderOffset + 64;
inline constexpr uint32_t kSubsystemOffset = kOptionalHeaderOffset + 68;
inline constexpr uint32_t kDataDirectoriesOffset = kOptionalHeaderOffset + 96;

inline constexpr uint16_t kMachineI386 = 0x14C;
inline constexpr uint16_t kMagicPe32 = 0x10B;
inline constexpr uint16_t kSubsystemNative = 1;
inline constexpr uint16_t kRelocationsStripped = 0x0001;

enum DirectoryIndex : uint32_t { kExportDirectory = 0, kImportDirectory = 1, kRelocationDirectory = 5 };

struct DataDirectory {
    uint32_t rva = 0;
    uint32_t size = 0;
};

struct Section {
    std::string name;
    uint32_t virtualAddress = 0;
    uint32_t virtualSize = 0;
    uint32_t rawOffset = 0;
    uint32_t rawSize = 0;
};

struct Image {
    uint32_t signatureOffset = 0;  // where "PE\0\0" stands: the base of the offsets above
    uint16_t machine = 0;
    uint16_t characteristics = 0;
    uint16_t magic = 0;
    uint16_t subsystem = 0;
    uint32_t entryPoint = 0;  // relative to imageBase
    uint32_t imageBase = 0;
    uint32_t checksum = 0;
    std::vector<DataDirectory> directories;
    std::vector<Section> sections;
    std::vector<std::string> importedModules;
    uint32_t exportedFunctions = 0;
    uint32_t exportedNames = 0;
    uint32_t relocationFixups = 0;  // fixups that change an address, over every block
};

struct ParseResult {
    std::optional<Image> image;
    std::string error;  // what is wrong with the file when image is empty
};

ParseResult Parse(std::span<const uint8_t> file);

}  // namespace pe
