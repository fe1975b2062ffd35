#include "platform/loader/pe_image.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace pe {
namespace {

constexpr uint16_t kDosSignature = 0x5A4D;  // "MZ"
constexpr uint32_t kPeSignature = 0x4550;   // "PE\0\0"
constexpr uint32_t kDosHeaderSize = 64;
constexpr uint32_t kCoffHeaderEnd = kOptionalHeaderOffset;  // signature and file header
constexpr uint32_t kOptionalHeaderFixedPart = kDataDirectoriesOffset - kOptionalHeaderOffset;
constexpr uint32_t kDataDirectorySize = 8;
constexpr uint32_t kMaximumDirectories = 16;
constexpr uint32_t kImportByOrdinal = 0x80000000;
constexpr uint32_t kExportDirectorySize = 40;
constexpr uint32_t kExportFunctionCountOffset = 20;
constexpr uint32_t kExportNameCountOffset = 24;
constexpr uint32_t kRelocationBlockHeaderSize = 8;
constexpr uint32_t kRelocationOffsetMask = 0x0FFF;
constexpr int kRelocationTypeShift = 12;

[[noreturn]] void Fail(const std::string &message)
{
    throw FormatError(message);
}

// The bytes of the file, or of the laid-out image, where positions are relative addresses.
enum class Space { kFile, kImage };

// Every read is checked against the bytes first: a damaged file ends the read with a message.
class Reader {
public:
    Reader(std::span<const uint8_t> bytes, Space space) : bytes_(bytes), space_(space) {}

    uint8_t U8(uint64_t offset, const std::string &what) const
    {
        Require(offset, 1, what);
        return bytes_[offset];
    }

    uint16_t U16(uint64_t offset, const std::string &what) const
    {
        Require(offset, 2, what);
        return static_cast<uint16_t>(bytes_[offset] | (bytes_[offset + 1] << 8));
    }

    uint32_t U32(uint64_t offset, const std::string &what) const
    {
        Require(offset, 4, what);
        return bytes_[offset] | (uint32_t{bytes_[offset + 1]} << 8) |
               (uint32_t{bytes_[offset + 2]} << 16) | (uint32_t{bytes_[offset + 3]} << 24);
    }

    // A NUL-terminated name, which must end before the bytes do.
    std::string String(uint64_t offset, const std::string &what) const
    {
        Require(offset, 1, what);
        const auto begin = bytes_.begin() + static_cast<std::ptrdiff_t>(offset);
        const auto end = std::find(begin, bytes_.end(), uint8_t{0});
        if (end == bytes_.end()) {
            Fail(what + " at " + Position(offset) + " has no closing NUL before the " + Noun() +
                 " ends at " + Position(bytes_.size()));
        }
        return Printable(std::span<const uint8_t>(begin, end));
    }

    void Require(uint64_t offset, uint64_t length, const std::string &what) const
    {
        if (offset > bytes_.size() || length > bytes_.size() - offset) {
            Fail(std::string("the ") + Noun() + " ends at " + Position(bytes_.size()) +
                 ", inside " + what + " at " + Position(offset));
        }
    }

    uint64_t Size() const { return bytes_.size(); }

private:
    const char *Noun() const { return space_ == Space::kFile ? "file" : "image"; }

    std::string Position(uint64_t offset) const
    {
        return space_ == Space::kFile ? "byte " + std::to_string(offset) : Hex(offset);
    }

    std::span<const uint8_t> bytes_;
    Space space_;
};

uint64_t AlignUp(uint64_t value, uint32_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

bool IsPowerOfTwo(uint32_t value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

void CheckAlignments(const Image &image)
{
    if (!IsPowerOfTwo(image.sectionAlignment)) {
        Fail("the section alignment " + Hex(image.sectionAlignment) + " is not a power of two");
    }
    if (!IsPowerOfTwo(image.fileAlignment)) {
        Fail("the file alignment " + Hex(image.fileAlignment) + " is not a power of two");
    }
    if (image.fileAlignment > image.sectionAlignment) {
        Fail("the file alignment " + Hex(image.fileAlignment) + " exceeds the section alignment " +
             Hex(image.sectionAlignment));
    }
    if (image.sizeOfImage == 0 || image.sizeOfImage > kMaximumImageSize) {
        Fail("SizeOfImage " + Hex(image.sizeOfImage) +
             " is not a size this reader lays out (1 byte to 64 MiB)");
    }
}

void ReadDataDirectories(const Reader &file, uint32_t optionalHeaderSize, Image &image)
{
    const uint64_t pe = image.signatureOffset;
    const uint32_t count = file.U32(pe + kDirectoryCountOffset, "NumberOfRvaAndSizes");
    if (count > kMaximumDirectories) {
        Fail("the optional header claims " + std::to_string(count) + " directories, of at most " +
             std::to_string(kMaximumDirectories));
    }
    if (kOptionalHeaderFixedPart + count * kDataDirectorySize > optionalHeaderSize) {
        Fail("SizeOfOptionalHeader " + std::to_string(optionalHeaderSize) + " cannot hold the " +
             std::to_string(count) + " data directories that NumberOfRvaAndSizes claims");
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = pe + kDataDirectoriesOffset + i * kDataDirectorySize;
        image.directories.push_back(
            {file.U32(at, "a data directory"), file.U32(at + 4, "a data directory")});
    }
}

void ReadOptionalHeader(const Reader &file, uint32_t optionalHeaderSize, Image &image)
{
    const uint64_t pe = image.signatureOffset;
    if (optionalHeaderSize < kOptionalHeaderFixedPart) {
        Fail("SizeOfOptionalHeader " + std::to_string(optionalHeaderSize) +
             " is smaller than the " + std::to_string(kOptionalHeaderFixedPart) +
             " bytes of a PE32 optional header before its directories");
    }
    file.Require(pe + kOptionalHeaderOffset, optionalHeaderSize, "the optional header");
    const std::string field = "the optional header";
    image.entryPoint = file.U32(pe + kEntryPointOffset, field);
    image.imageBase = file.U32(pe + kImageBaseOffset, field);
    image.sectionAlignment = file.U32(pe + kSectionAlignmentOffset, field);
    image.fileAlignment = file.U32(pe + kFileAlignmentOffset, field);
    image.sizeOfImage = file.U32(pe + kSizeOfImageOffset, field);
    image.sizeOfHeaders = file.U32(pe + kSizeOfHeadersOffset, field);
    image.checksum = file.U32(pe + kChecksumOffset, field);
    image.subsystem = file.U16(pe + kSubsystemOffset, field);
    CheckAlignments(image);
    ReadDataDirectories(file, optionalHeaderSize, image);
}

void CheckHeadersSize(const Reader &file, uint64_t sectionTableEnd, const Image &image)
{
    if (image.sizeOfHeaders > file.Size()) {
        Fail("SizeOfHeaders " + Hex(image.sizeOfHeaders) + " lies outside the file (" +
             Hex(file.Size()) + " bytes)");
    }
    if (image.sizeOfHeaders < sectionTableEnd) {
        Fail("SizeOfHeaders " + Hex(image.sizeOfHeaders) +
             " does not cover the section table, which ends at " + Hex(sectionTableEnd));
    }
    if (image.sizeOfHeaders > image.sizeOfImage) {
        Fail("SizeOfHeaders " + Hex(image.sizeOfHeaders) + " exceeds SizeOfImage " +
             Hex(image.sizeOfImage));
    }
}

Section ReadSectionHeader(const Reader &file, uint64_t at)
{
    const std::string field = "the section table";
    Section section;
    std::vector<uint8_t> name;
    for (uint32_t c = 0; c < 8 && file.U8(at + c, field) != 0; ++c) {
        name.push_back(file.U8(at + c, field));
    }
    section.name = Printable(name);
    section.virtualSize = file.U32(at + kSectionVirtualSizeOffset, field);
    section.virtualAddress = file.U32(at + kSectionAddressOffset, field);
    section.rawSize = file.U32(at + kSectionRawSizeOffset, field);
    section.rawOffset = file.U32(at + kSectionRawOffsetOffset, field);
    section.characteristics = file.U32(at + kSectionCharacteristicsOffset, field);
    return section;
}

// What a section must not overlap: the headers or the section before it.
struct Occupied {
    std::string name;
    uint64_t begin;
    uint64_t end;
};

// Places the section in the image after `previous`, what lies before it.
void PlaceSection(const Reader &file, const Image &image, const Occupied &previous,
                  Section &section)
{
    const std::string label = "section " + section.name;
    if (section.rawSize != 0 &&
        (section.rawOffset > file.Size() || section.rawSize > file.Size() - section.rawOffset)) {
        Fail(label + " raw data " +
             Range(section.rawOffset, uint64_t{section.rawOffset} + section.rawSize) +
             " lies outside the file (" + Hex(file.Size()) + " bytes)");
    }
    if (section.virtualAddress % image.sectionAlignment != 0) {
        Fail(label + " starts at " + Hex(section.virtualAddress) +
             ", not a multiple of the section alignment " + Hex(image.sectionAlignment));
    }
    const uint32_t size = section.virtualSize != 0 ? section.virtualSize : section.rawSize;
    const uint64_t extent = AlignUp(size, image.sectionAlignment);
    const uint64_t end = section.virtualAddress + extent;
    if (end > image.sizeOfImage) {
        Fail(label + " " + Range(section.virtualAddress, end) +
             " lies outside the image (SizeOfImage " + Hex(image.sizeOfImage) + ")");
    }
    if (section.virtualAddress < previous.end) {
        Fail(label + " at " + Hex(section.virtualAddress) + " overlaps or comes before " +
             previous.name + " " + Range(previous.begin, previous.end) +
             ": sections lie in ascending address order without overlapping");
    }
    section.extent = static_cast<uint32_t>(extent);
}

void ReadSections(const Reader &file, uint32_t count, uint32_t optionalHeaderSize, Image &image)
{
    const uint64_t table =
        uint64_t{image.signatureOffset} + kOptionalHeaderOffset + optionalHeaderSize;
    file.Require(table, uint64_t{count} * kSectionHeaderSize, "the section table");
    CheckHeadersSize(file, table + uint64_t{count} * kSectionHeaderSize, image);
    image.headersExtent =
        static_cast<uint32_t>(AlignUp(image.sizeOfHeaders, image.sectionAlignment));
    Occupied previous{"the headers", 0, image.headersExtent};
    for (uint32_t i = 0; i < count; ++i) {
        Section section = ReadSectionHeader(file, table + uint64_t{i} * kSectionHeaderSize);
        PlaceSection(file, image, previous, section);
        previous = {"section " + section.name, section.virtualAddress,
                    uint64_t{section.virtualAddress} + section.extent};
        image.sections.push_back(section);
    }
}

// The data directories by their index, as messages name them.
constexpr const char *kDirectoryNames[kMaximumDirectories] = {
    "export", "import", "resource", "exception", "certificate", "base relocation", "debug",
    "architecture", "global pointer", "TLS", "load configuration", "bound import",
    "import address table", "delay import", "CLR runtime header", "reserved",
};

// Every used directory lies inside the image, so that whoever reads one later reads only image
// bytes; but the certificates are not loaded, and their directory holds a file offset.
void CheckDirectories(const Reader &file, const Image &image)
{
    for (uint32_t index = 0; index < image.directories.size(); ++index) {
        const DataDirectory directory = image.directories[index];
        if (directory.size == 0) {
            continue;
        }
        const uint64_t end = uint64_t{directory.rva} + directory.size;
        const bool inFile = index == kCertificateDirectory;
        const uint64_t limit = inFile ? file.Size() : image.sizeOfImage;
        if (end > limit) {
            Fail(std::string("the ") + kDirectoryNames[index] + " directory " +
                 Range(directory.rva, end) + " lies outside the " +
                 (inFile ? "file (" + Hex(limit) + " bytes)"
                         : "image (SizeOfImage " + Hex(limit) + ")"));
        }
    }
}

// A used directory, which ReadHeaders found inside the image; an unused one has size 0.
DataDirectory Directory(const Image &image, DirectoryIndex index)
{
    return index < image.directories.size() ? image.directories[index] : DataDirectory{};
}

// How much reading the import tables may take: no more than the image has bytes, since in a
// linked image every descriptor, lookup entry and name lies in it once. Tables that share their
// entries or names to list more would otherwise take memory and time out of all proportion.
class ImportBudget {
public:
    explicit ImportBudget(uint32_t sizeOfImage) : left_(sizeOfImage), sizeOfImage_(sizeOfImage) {}

    void Spend(uint64_t bytes)
    {
        if (bytes > left_) {
            Fail("the import tables take more than SizeOfImage " + Hex(sizeOfImage_) +
                 " bytes to read, so their descriptors, entries or names are shared or "
                 "repeated beyond what an image holds");
        }
        left_ -= bytes;
    }

    std::string Name(const Reader &image, uint64_t offset, const std::string &what)
    {
        std::string name = image.String(offset, what);
        Spend(name.size() + 1);
        return name;
    }

private:
    uint64_t left_;
    uint32_t sizeOfImage_;
};

void ReadImportedFunctions(const Reader &image, uint32_t lookup, uint32_t slots,
                           ImportBudget &budget, ImportedModule &module)
{
    for (uint64_t i = 0;; ++i) {
        const uint64_t entryAt = lookup + i * 4;
        const uint64_t slotAt = slots + i * 4;
        const uint32_t entry = image.U32(entryAt, "the import lookup table of " + module.name);
        image.Require(slotAt, 4, "the import address table of " + module.name);
        if (entry == 0) {
            return;
        }
        budget.Spend(4);
        ImportedFunction function;
        function.slot = static_cast<uint32_t>(slotAt);
        if (entry & kImportByOrdinal) {
            function.ordinal = static_cast<uint16_t>(entry);
        } else {
            const std::string what = "import " + std::to_string(i) + " from " + module.name;
            image.Require(entry, 2, "the hint of " + what);
            budget.Spend(2);
            function.name = budget.Name(image, uint64_t{entry} + 2, "the name of " + what);
        }
        module.functions.push_back(function);
    }
}

void ReadImports(const Reader &laidOut, Image &image)
{
    const DataDirectory imports = Directory(image, kImportDirectory);
    ImportBudget budget(image.sizeOfImage);
    for (uint32_t i = 0; i < imports.size / kImportDescriptorSize; ++i) {
        const uint64_t at = uint64_t{imports.rva} + i * kImportDescriptorSize;
        const std::string what = "import descriptor " + std::to_string(i);
        laidOut.Require(at, kImportDescriptorSize, what);
        const uint32_t lookup = laidOut.U32(at + kImportLookupOffset, what);
        const uint32_t nameRva = laidOut.U32(at + kImportNameOffset, what);
        const uint32_t slots = laidOut.U32(at + kImportSlotsOffset, what);
        if (nameRva == 0) {
            return;  // the all-zero descriptor that ends the table
        }
        budget.Spend(kImportDescriptorSize);
        ImportedModule module;
        module.name = budget.Name(laidOut, nameRva, "the module name of " + what);
        if (slots == 0) {
            Fail("the imports from " + module.name + " have no import address table");
        }
        ReadImportedFunctions(laidOut, lookup != 0 ? lookup : slots, slots, budget, module);
        image.imports.push_back(std::move(module));
    }
    if (imports.size != 0) {
        Fail("the import table has no closing entry within its directory");
    }
}

void ReadExports(const Reader &laidOut, Image &image)
{
    const DataDirectory exports = Directory(image, kExportDirectory);
    if (exports.size == 0) {
        return;
    }
    laidOut.Require(exports.rva, kExportDirectorySize, "the export directory");
    image.exportedFunctions =
        laidOut.U32(exports.rva + kExportFunctionCountOffset, "the export directory");
    image.exportedNames = laidOut.U32(exports.rva + kExportNameCountOffset, "the export directory");
}

void ReadRelocations(const Reader &laidOut, Image &image)
{
    const DataDirectory relocations = Directory(image, kRelocationDirectory);
    uint64_t consumed = 0;
    while (consumed + kRelocationBlockHeaderSize <= relocations.size) {
        const uint64_t block = relocations.rva + consumed;
        const uint32_t page = laidOut.U32(block, "a base relocation block");
        const uint32_t blockSize = laidOut.U32(block + 4, "a base relocation block");
        if (blockSize < kRelocationBlockHeaderSize || blockSize > relocations.size - consumed) {
            Fail("the base relocation block at " + Hex(block) + " of " + std::to_string(blockSize) +
                 " bytes does not fit its directory");
        }
        for (uint32_t at = kRelocationBlockHeaderSize; at + 2 <= blockSize; at += 2) {
            const uint16_t entry = laidOut.U16(block + at, "a base relocation block");
            const auto type = static_cast<uint16_t>(entry >> kRelocationTypeShift);
            if (type != kRelocationAbsolute) {
                image.fixups.push_back(
                    {page, static_cast<uint16_t>(entry & kRelocationOffsetMask), type});
            }
        }
        consumed += blockSize;
    }
}

}  // namespace

std::string Printable(std::span<const uint8_t> bytes)
{
    std::string text;
    for (uint8_t byte : bytes) {
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            text.push_back(static_cast<char>(byte));
        } else {
            text += "\\x" + scsitext::HexDigits(byte, 2);
        }
    }
    return text;
}

std::string ModuleKey(std::string name)
{
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

std::string Range(uint64_t begin, uint64_t end)
{
    return "[" + Hex(begin) + ", " + Hex(end) + ")";
}

Image ReadHeaders(std::span<const uint8_t> file)
{
    const Reader in(file, Space::kFile);
    in.Require(0, kDosHeaderSize, "the MZ header");
    if (in.U16(0, "the MZ header") != kDosSignature) {
        Fail("the file does not start with the MZ header");
    }
    Image image;
    image.signatureOffset = in.U32(kDosHeaderPeOffset, "the MZ header");
    const uint64_t pe = image.signatureOffset;
    in.Require(pe, kCoffHeaderEnd + 2, "the PE signature and file header");
    if (in.U32(pe, "the PE signature") != kPeSignature) {
        Fail("no PE signature at byte " + std::to_string(image.signatureOffset));
    }
    const std::string field = "the file header";
    image.machine = in.U16(pe + kMachineOffset, field);
    image.characteristics = in.U16(pe + kCharacteristicsOffset, field);
    image.magic = in.U16(pe + kOptionalHeaderOffset, field);
    if (image.magic != kMagicPe32) {
        return image;
    }
    const uint32_t sectionCount = in.U16(pe + kSectionCountOffset, field);
    image.optionalHeaderSize = in.U16(pe + kOptionalHeaderSizeOffset, field);
    ReadOptionalHeader(in, image.optionalHeaderSize, image);
    ReadSections(in, sectionCount, image.optionalHeaderSize, image);
    CheckDirectories(in, image);
    return image;
}

void LayOut(std::span<const uint8_t> file, const Image &headers, std::span<uint8_t> image)
{
    if (image.size() < headers.sizeOfImage) {
        throw std::invalid_argument("the image to lay out is smaller than SizeOfImage");
    }
    std::copy_n(file.begin(), headers.sizeOfHeaders, image.begin());
    for (const Section &section : headers.sections) {
        // Raw data longer than the section's place in the image is cut at its end: the next
        // section lies there.
        const uint32_t bytes = std::min(section.rawSize, section.extent);
        if (bytes == 0) {
            continue;  // its raw offset need not lie in the file
        }
        std::copy_n(file.begin() + section.rawOffset, bytes,
                    image.begin() + section.virtualAddress);
    }
}

void ReadDirectories(std::span<const uint8_t> laidOut, Image &image)
{
    if (laidOut.size() < image.sizeOfImage) {
        throw std::invalid_argument("the laid-out image is smaller than SizeOfImage");
    }
    const Reader in(laidOut.first(image.sizeOfImage), Space::kImage);
    ReadImports(in, image);
    ReadExports(in, image);
    ReadRelocations(in, image);
}

ParseResult Parse(std::span<const uint8_t> file)
{
    try {
        Image image = ReadHeaders(file);
        if (image.magic == kMagicPe32) {
            std::vector<uint8_t> laidOut(image.sizeOfImage);
            LayOut(file, image, laidOut);
            ReadDirectories(laidOut, image);
        }
        return {image, ""};
    } catch (const FormatError &error) {
        return {std::nullopt, error.what()};
    }
}

}  // namespace pe
