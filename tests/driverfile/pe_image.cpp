/*
 * Parses a PE32 file held in memory into an Image, reading each field through a Reader that checks
 * bounds. Parse runs the stages in a fixed order: the headers give the signature offset and the
 * directories, the section table then makes it possible to turn relative addresses into file
 * offsets, and the import, export and relocation readers depend on both. A stage reports damage by
 * throwing std::runtime_error, which Parse turns into an error text without an image.
 */
#include "tests/driverfile/pe_image.h"

#include <sstream>
#include <stdexcept>

namespace pe {
namespace {

// Signatures are compared as little-endian numbers, so the bytes 4D 5A read as 0x5A4D.
constexpr uint32_t kDosSignature = 0x5A4D;   // "MZ"
constexpr uint32_t kPeSignature = 0x4550;    // "PE\0\0"
// Counted from the start of the file; the header offsets that follow count from the PE signature.
constexpr uint32_t kDosHeaderPeOffset = 0x3C;
constexpr uint32_t kSectionCountOffset = 6;
constexpr uint32_t kOptionalHeaderSizeOffset = 20;
constexpr uint32_t kImageBaseOffset = kOptionalHeaderOffset + 28;
constexpr uint32_t kDirectoryCountOffset = kOptionalHeaderOffset + 92;
constexpr uint32_t kMaximumDirectories = 16;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kImportDescriptorSize = 20;
// Counted from the start of one import descriptor; the two export offsets below count from the
// export directory.
constexpr uint32_t kImportNameOffset = 12;
constexpr uint32_t kExportFunctionCountOffset = 20;
constexpr uint32_t kExportNameCountOffset = 24;
constexpr uint32_t kRelocationBlockHeaderSize = 8;
constexpr uint32_t kRelocationAbsolute = 0;  // padding entry, changes nothing

// Every read is checked against the file: a damaged file ends the parse with a message.
class Reader {
public:
    // Holds a view, not a copy, so the file's bytes must outlive the reader.
    explicit Reader(std::span<const uint8_t> file) : file_(file) {}

    uint8_t U8(uint64_t offset) const
    {
        Require(offset, 1, "a byte field");
        return file_[offset];
    }

    uint16_t U16(uint64_t offset) const
    {
        Require(offset, 2, "a 16-bit field");
        return static_cast<uint16_t>(file_[offset] | (file_[offset + 1] << 8));
    }

    // The upper half is widened to unsigned before the shift, because a promoted signed int would
    // overflow from 0x8000 upwards.
    uint32_t U32(uint64_t offset) const { return U16(offset) | (uint32_t{U16(offset + 2)} << 16); }

    // The text ends at a zero byte; without one the scan runs to the end of the file and throws
    // there.
    std::string String(uint64_t offset) const
    {
        std::string text;
        for (uint64_t at = offset;; ++at) {
            Require(at, 1, "a name");
            if (file_[at] == 0) {
                return text;
            }
            text.push_back(static_cast<char>(file_[at]));
        }
    }

    // The sum is taken in 64 bits, so a 32-bit offset and a 32-bit length from a header cannot
    // wrap to a small number. A range that ends exactly at the file's end passes.
    void Require(uint64_t offset, uint64_t length, const std::string &what) const
    {
        if (offset + length > file_.size()) {
            std::ostringstream message;
            message << "the file ends at byte " << file_.size() << ", inside " << what
                    << " at byte " << offset;
            throw std::runtime_error(message.str());
        }
    }

private:
    std::span<const uint8_t> file_;
};

// Being noreturn lets FileOffset end in a call to this without a return value.
[[noreturn]] void Fail(const std::string &message)
{
    throw std::runtime_error(message);
}

std::string Hex(uint32_t value)
{
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

// The file offset of a relative virtual address, through the section that holds it.
uint64_t FileOffset(const Image &image, uint32_t rva)
{
    for (const Section &section : image.sections) {
        // The limit is the raw size, as memory beyond it has no bytes in the file. With a section
        // at 0x1000, raw size 0x200 and raw offset 0x400, address 0x1010 gives offset 0x410 and
        // 0x1200 is refused. Subtracting, rather than adding the size to the start, avoids 32-bit
        // overflow.
        if (rva >= section.virtualAddress && rva - section.virtualAddress < section.rawSize) {
            return uint64_t{section.rawOffset} + (rva - section.virtualAddress);
        }
    }
    Fail("the address " + Hex(rva) + " lies in no section's file data");
}

void ReadHeaders(const Reader &file, Image &image)
{
    if (file.U16(0) != kDosSignature) {
        Fail("the file does not start with the MZ header");
    }
    image.signatureOffset = file.U32(kDosHeaderPeOffset);
    if (file.U32(image.signatureOffset) != kPeSignature) {
        Fail("no PE signature at byte " + std::to_string(image.signatureOffset));
    }
    const uint64_t pe = image.signatureOffset;
    image.machine = file.U16(pe + kMachineOffset);
    image.characteristics = file.U16(pe + kCharacteristicsOffset);
    image.magic = file.U16(pe + kOptionalHeaderOffset);
    if (image.magic != kMagicPe32) {
        return;  // the rest of the optional header has another shape; the check says so
    }
    image.entryPoint = file.U32(pe + kEntryPointOffset);
    image.imageBase = file.U32(pe + kImageBaseOffset);
    image.checksum = file.U32(pe + kChecksumOffset);
    image.subsystem = file.U16(pe + kSubsystemOffset);
    const uint32_t directoryCount = file.U32(pe + kDirectoryCountOffset);
    // The count comes from the file, so it is bounded before it drives the loop.
    if (directoryCount > kMaximumDirectories) {
        Fail("the optional header claims " + std::to_string(directoryCount) + " directories");
    }
    for (uint32_t i = 0; i < directoryCount; ++i) {
        // An entry is eight bytes, address then size; entry 1, the imports, stands 24 + 96 + 8 =
        // 128 bytes after the signature.
        const uint64_t at = pe + kDataDirectoriesOffset + i * 8;
        image.directories.push_back({file.U32(at), file.U32(at + 4)});
    }
}

void ReadSections(const Reader &file, Image &image)
{
    const uint64_t pe = image.signatureOffset;
    const uint32_t count = file.U16(pe + kSectionCountOffset);
    const uint32_t optionalHeaderSize = file.U16(pe + kOptionalHeaderSizeOffset);
    // The table follows the optional header, whose length the file states: a length of 224 puts it
    // 24 + 224 = 248 bytes after the signature.
    const uint64_t table = pe + kOptionalHeaderOffset + optionalHeaderSize;
    file.Require(table, uint64_t{count} * kSectionHeaderSize, "the section table");
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = table + i * kSectionHeaderSize;
        Section section;
        // A name that fills all eight bytes has no terminator, so the loop stops at a zero byte or
        // at the eighth character.
        for (uint32_t c = 0; c < 8 && file.U8(at + c) != 0; ++c) {
            section.name.push_back(static_cast<char>(file.U8(at + c)));
        }
        section.virtualSize = file.U32(at + 8);
        section.virtualAddress = file.U32(at + 12);
        section.rawSize = file.U32(at + 16);
        section.rawOffset = file.U32(at + 20);
        // Checked here so that an offset FileOffset later finds through this section starts inside
        // the file.
        file.Require(section.rawOffset, section.rawSize, "the data of section " + section.name);
        image.sections.push_back(section);
    }
}

// A directory beyond the file's count comes back with size 0, which the callers treat as absent.
DataDirectory Directory(const Image &image, DirectoryIndex index)
{
    return index < image.directories.size() ? image.directories[index] : DataDirectory{};
}

void ReadImports(const Reader &file, Image &image)
{
    const DataDirectory imports = Directory(image, kImportDirectory);
    if (imports.size == 0) {
        return;
    }
    const uint64_t table = FileOffset(image, imports.rva);
    // The directory's size bounds the walk: 60 bytes allow three descriptors, two modules and the
    // closing entry.
    for (uint32_t i = 0; i < imports.size / kImportDescriptorSize; ++i) {
        const uint32_t nameRva = file.U32(table + i * kImportDescriptorSize + kImportNameOffset);
        if (nameRva == 0) {
            return;  // the all-zero descriptor that ends the table
        }
        image.importedModules.push_back(file.String(FileOffset(image, nameRva)));
    }
    Fail("the import table has no closing entry within its directory");
}

// Takes only the two counts from the directory; the exported names themselves are not read.
void ReadExports(const Reader &file, Image &image)
{
    const DataDirectory exports = Directory(image, kExportDirectory);
    if (exports.size == 0) {
        return;
    }
    const uint64_t directory = FileOffset(image, exports.rva);
    image.exportedFunctions = file.U32(directory + kExportFunctionCountOffset);
    image.exportedNames = file.U32(directory + kExportNameCountOffset);
}

void ReadRelocations(const Reader &file, Image &image)
{
    const DataDirectory relocations = Directory(image, kRelocationDirectory);
    uint32_t consumed = 0;
    // The walk ends when fewer bytes remain than a block header needs, so a shorter tail is
    // ignored. An absent directory has size 0 and leaves the fixup count at 0.
    while (consumed + kRelocationBlockHeaderSize <= relocations.size) {
        const uint64_t block = FileOffset(image, relocations.rva + consumed);
        const uint32_t blockSize = file.U32(block + 4);
        // A size below eight, zero above all, could keep the loop from advancing properly. One
        // larger than the remainder would carry consumed past the directory's size and make the
        // next subtraction wrap.
        if (blockSize < kRelocationBlockHeaderSize || blockSize > relocations.size - consumed) {
            Fail("a base relocation block of " + std::to_string(blockSize) +
                 " bytes does not fit its directory");
        }
        for (uint32_t at = kRelocationBlockHeaderSize; at + 2 <= blockSize; at += 2) {
            // The top four bits hold the type. A 12-byte block has two entries after its header;
            // 0x3004 and 0x0000 there add one fixup, the second being padding.
            if ((file.U16(block + at) >> 12) != kRelocationAbsolute) {
                ++image.relocationFixups;
            }
        }
        consumed += blockSize;
    }
}

}  // namespace

// An empty error with an image means success, though a magic other than PE32 succeeds too: only
// the signature offset, machine, characteristics and magic are then filled in, so callers must
// check magic before using the rest.
ParseResult Parse(std::span<const uint8_t> file)
{
    const Reader reader(file);
    Image image;
    try {
        ReadHeaders(reader, image);
        if (image.magic != kMagicPe32) {
            return {image, ""};
        }
        ReadSections(reader, image);
        ReadImports(reader, image);
        ReadExports(reader, image);
        ReadRelocations(reader, image);
    } catch (const std::runtime_error &error) {
        return {std::nullopt, error.what()};
    }
    return {image, ""};
}

}  // namespace pe
