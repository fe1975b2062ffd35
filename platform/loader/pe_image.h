// A reader for the PE32 image format, enough of it to inspect and load a kernel-mode driver
// file: the headers, the section table, and the import, export and base relocation
// directories. Nothing is read outside the bytes it is given: every offset and size that the
// file states is checked first, and a file that breaks the format's structure is refused with
// a FormatError that names the part and the bytes concerned.
//
// Runs on: the loading thread, or a test's or tool's thread that inspects a file; no IRQL: outside
// the kernel model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "scsitext/hex.h"

namespace pe {

// Offsets within the headers, from the start of the "PE\0\0" signature.
inline constexpr uint32_t kMachineOffset = 4;
inline constexpr uint32_t kSectionCountOffset = 6;
inline constexpr uint32_t kOptionalHeaderSizeOffset = 20;
inline constexpr uint32_t kCharacteristicsOffset = 22;
inline constexpr uint32_t kOptionalHeaderOffset = 24;
inline constexpr uint32_t kEntryPointOffset = kOptionalHeaderOffset + 16;
inline constexpr uint32_t kImageBaseOffset = kOptionalHeaderOffset + 28;
inline constexpr uint32_t kSectionAlignmentOffset = kOptionalHeaderOffset + 32;
inline constexpr uint32_t kFileAlignmentOffset = kOptionalHeaderOffset + 36;
inline constexpr uint32_t kSizeOfImageOffset = kOptionalHeaderOffset + 56;
inline constexpr uint32_t kSizeOfHeadersOffset = kOptionalHeaderOffset + 60;
inline constexpr uint32_t kChecksumOffset = kOptionalHeaderOffset + 64;
inline constexpr uint32_t kSubsystemOffset = kOptionalHeaderOffset + 68;
inline constexpr uint32_t kDirectoryCountOffset = kOptionalHeaderOffset + 92;
inline constexpr uint32_t kDataDirectoriesOffset = kOptionalHeaderOffset + 96;
inline constexpr uint32_t kDosHeaderPeOffset = 0x3C;  // in the MZ header: where "PE\0\0" is
inline constexpr uint32_t kSectionHeaderSize = 40;
inline constexpr uint32_t kImportDescriptorSize = 20;

// Offsets within a section header.
inline constexpr uint32_t kSectionVirtualSizeOffset = 8;
inline constexpr uint32_t kSectionAddressOffset = 12;
inline constexpr uint32_t kSectionRawSizeOffset = 16;
inline constexpr uint32_t kSectionRawOffsetOffset = 20;
inline constexpr uint32_t kSectionCharacteristicsOffset = 36;

// Offsets within an import descriptor.
inline constexpr uint32_t kImportLookupOffset = 0;
inline constexpr uint32_t kImportNameOffset = 12;
inline constexpr uint32_t kImportSlotsOffset = 16;

inline constexpr uint16_t kMachineI386 = 0x14C;
inline constexpr uint16_t kMagicPe32 = 0x10B;
inline constexpr uint16_t kSubsystemNative = 1;
inline constexpr uint16_t kRelocationsStripped = 0x0001;

// Section characteristics.
inline constexpr uint32_t kSectionCode = 0x00000020;
inline constexpr uint32_t kSectionExecute = 0x20000000;
inline constexpr uint32_t kSectionWrite = 0x80000000;

// Base relocation types.
inline constexpr uint16_t kRelocationAbsolute = 0;  // padding, changes nothing
inline constexpr uint16_t kRelocationHighLow = 3;   // a 32-bit address

enum DirectoryIndex : uint32_t {
    kExportDirectory = 0,
    kImportDirectory = 1,
    kCertificateDirectory = 4,  // its position is a file offset: the loader does not map it
    kRelocationDirectory = 5,
    kDebugDirectory = 6
};

class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DataDirectory {
    uint32_t rva = 0;
    uint32_t size = 0;
};

// Names read from a file (of sections, modules and imported routines) come as Printable
// gives them, so that no message carries a raw byte of the file.
struct Section {
    std::string name;
    uint32_t virtualAddress = 0;
    uint32_t virtualSize = 0;
    uint32_t rawOffset = 0;
    uint32_t rawSize = 0;
    uint32_t characteristics = 0;
    uint32_t extent = 0;  // what it occupies in the image: its size rounded up to the alignment

    bool IsExecutable() const { return (characteristics & (kSectionExecute | kSectionCode)) != 0; }
    bool IsWritable() const { return (characteristics & kSectionWrite) != 0; }
};

struct ImportedFunction {
    std::string name;  // empty when imported by ordinal
    std::optional<uint16_t> ordinal;
    uint32_t slot = 0;  // the address of its import address table entry (relative)
};

struct ImportedModule {
    std::string name;  // as the file spells it
    std::vector<ImportedFunction> functions;
};

// One base relocation entry that changes an address (padding entries are left out).
struct Fixup {
    uint32_t block = 0;   // the relative address of its block's page
    uint16_t offset = 0;  // within that page
    uint16_t type = 0;
};

struct Image {
    uint32_t signatureOffset = 0;  // where "PE\0\0" stands: the base of the offsets above
    uint16_t machine = 0;
    uint16_t characteristics = 0;
    uint16_t magic = 0;
    uint16_t subsystem = 0;
    uint16_t optionalHeaderSize = 0;  // the section table follows the optional header
    uint32_t entryPoint = 0;  // relative to imageBase
    uint32_t imageBase = 0;
    uint32_t sectionAlignment = 0;
    uint32_t fileAlignment = 0;
    uint32_t sizeOfImage = 0;
    uint32_t sizeOfHeaders = 0;
    uint32_t headersExtent = 0;  // SizeOfHeaders rounded up to the section alignment
    uint32_t checksum = 0;
    std::vector<DataDirectory> directories;
    std::vector<Section> sections;
    std::vector<ImportedModule> imports;
    uint32_t exportedFunctions = 0;
    uint32_t exportedNames = 0;
    std::vector<Fixup> fixups;
};

// The largest image laid out: far beyond any driver, small enough to map on every host.
inline constexpr uint32_t kMaximumImageSize = 64u << 20;

// The headers and the section table, checked so that the image can be laid out, and every data
// directory checked to lie inside the image (the certificate directory: inside the file). When
// the optional header is not PE32, only the fields before it are read: the rest has another shape.
Image ReadHeaders(std::span<const uint8_t> file);

// Copies the headers and every section's file data to where they lie in the image. `image`
// holds image.sizeOfImage bytes or more, zero-filled, so that what the file leaves out is zero.
void LayOut(std::span<const uint8_t> file, const Image &headers, std::span<uint8_t> image);

// Reads the import, export and base relocation directories from the laid-out image. Import
// tables that would take more reading than the image has bytes are refused: in a linked image
// each descriptor, entry and name lies in the image once.
void ReadDirectories(std::span<const uint8_t> laidOut, Image &image);

struct ParseResult {
    std::optional<Image> image;
    std::string error;  // what is wrong with the file when image is empty
};

// All of the above, for inspecting a file without loading it.
ParseResult Parse(std::span<const uint8_t> file);

// How messages about images write an address or size ("0x1f00") and a range ("[0x1000, 0x2000)"):
// lower-case, as linkers and PE tools print them.
inline std::string Hex(uint64_t value)
{
    return scsitext::Hex(value, 1, scsitext::HexLetters::Lower);
}
std::string Range(uint64_t begin, uint64_t end);

// The bytes as printable ASCII: every other byte, and the backslash, as \xNN.
std::string Printable(std::span<const uint8_t> bytes);

// Module names compare without case: this is the form to compare ("ntoskrnl.exe").
std::string ModuleKey(std::string name);

}  // namespace pe
