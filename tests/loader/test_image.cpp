/*
 * Builds a four-section i386 PE image in a byte vector. BuildImage sizes the file once,
 * zero-filled, and the writers then patch headers, contents, imports and relocations into it by
 * file offset, so whatever they leave alone stays zero. Seal must run last, because the checksum
 * depends on the bytes before it. The tables of shapes, relative addresses and file offsets share
 * one section index and have to stay in the same order.
 */
#include "tests/loader/test_image.h"

#include "platform/loader/pe_checksum.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace loadertest {
namespace {

constexpr uint32_t kHeadersSize = 0x200;
constexpr uint16_t kExecutableImage = 0x0002;
constexpr uint16_t k32BitMachine = 0x0100;
constexpr uint32_t kReadable = 0x40000000;
constexpr uint32_t kInitializedData = 0x00000040;
constexpr uint32_t kDiscardable = 0x02000000;

struct SectionShape {
    const char *name;
    uint32_t virtualSize;
    uint32_t characteristics;
};

// Indexed by SectionIndex, so a row moved here without the enum, kSectionRva and
// kSectionFileOffset would give a section another one's name and rights.
const SectionShape kShapes[] = {
    {".text", kSectionFileBytes, pe::kSectionCode | pe::kSectionExecute | kReadable},
    {".idata", kSectionFileBytes, kInitializedData | kReadable},
    {".data", kDataVirtualSize, kInitializedData | kReadable | pe::kSectionWrite},
    {".reloc", kSectionFileBytes, kInitializedData | kReadable | kDiscardable},
};

void WriteHeaders(std::vector<uint8_t> &file)
{
    file[0] = 'M';
    file[1] = 'Z';
    Put32(file, pe::kDosHeaderPeOffset, kPeOffset);
    std::memcpy(file.data() + kPeOffset, "PE\0\0", 4);
    Put16(file, HeaderField(pe::kMachineOffset), pe::kMachineI386);
    Put16(file, HeaderField(pe::kSectionCountOffset), 4);
    // 224 is the 96 bytes of fixed PE32 fields plus 16 directories of 8 bytes. kSectionTableOffset
    // adds the same 224, and the directory count below must agree with it.
    Put16(file, HeaderField(pe::kOptionalHeaderSizeOffset), 224);
    Put16(file, HeaderField(pe::kCharacteristicsOffset), kExecutableImage | k32BitMachine);
    Put16(file, HeaderField(pe::kOptionalHeaderOffset), pe::kMagicPe32);
    Put32(file, HeaderField(pe::kEntryPointOffset), kSectionRva[kText]);
    Put32(file, HeaderField(pe::kImageBaseOffset), kPreferredBase);
    Put32(file, HeaderField(pe::kSectionAlignmentOffset), 0x1000);
    Put32(file, HeaderField(pe::kFileAlignmentOffset), 0x200);
    // The end of the last section in memory: .reloc starts at 0x4000 and its 0x200 bytes round up
    // to one 0x1000 page, which gives 0x5000.
    Put32(file, HeaderField(pe::kSizeOfImageOffset), kSizeOfImage);
    Put32(file, HeaderField(pe::kSizeOfHeadersOffset), kHeadersSize);
    Put16(file, HeaderField(pe::kSubsystemOffset), pe::kSubsystemNative);
    Put32(file, HeaderField(pe::kDirectoryCountOffset), 16);
    for (uint32_t i = 0; i < 4; ++i) {
        const auto index = static_cast<SectionIndex>(i);
        // The name goes in without its terminator; the zeroed file pads it to the 8 bytes of the
        // field.
        std::memcpy(file.data() + SectionField(index, 0), kShapes[i].name,
                    std::strlen(kShapes[i].name));
        Put32(file, SectionField(index, pe::kSectionVirtualSizeOffset), kShapes[i].virtualSize);
        Put32(file, SectionField(index, pe::kSectionAddressOffset), kSectionRva[i]);
        // Each section has 0x200 bytes in the file, .data too, although its virtual size is 0x800:
        // its last 0x600 bytes exist only in memory.
        Put32(file, SectionField(index, pe::kSectionRawSizeOffset), kSectionFileBytes);
        Put32(file, SectionField(index, pe::kSectionRawOffsetOffset), kSectionFileOffset[i]);
        Put32(file, SectionField(index, pe::kSectionCharacteristicsOffset),
              kShapes[i].characteristics);
    }
}

void WriteContents(std::vector<uint8_t> &file, SectionIndex index,
                   const std::vector<uint8_t> &bytes)
{
    // A longer part would run into the next section: 0x201 bytes of code from offset 0x200 would
    // overwrite the first import descriptor at 0x400.
    if (bytes.size() > kSectionFileBytes) {
        throw std::length_error("the test image holds at most 0x200 bytes per section");
    }
    std::copy(bytes.begin(), bytes.end(), file.begin() + kSectionFileOffset[index]);
}

// .idata: the descriptors, then each module's lookup and address tables, then the names.
void WriteImports(const std::vector<Import> &imports, BuiltImage &built)
{
    if (imports.empty()) {
        return;
    }
    std::vector<uint8_t> &file = built.file;
    const uint32_t base = kSectionRva[kImports];
    // One descriptor more than there are modules, left zero to end the table. With two modules and
    // 20-byte descriptors the first free address is 0x2000 + 60 = 0x203C.
    uint32_t next = base + static_cast<uint32_t>(imports.size() + 1) * pe::kImportDescriptorSize;
    // Reserves bytes rounded up to a multiple of 4 and returns the relative address where they
    // start; 13 bytes take 16. It throws before the caller writes there, and the first call also
    // catches descriptors that alone overflow the section.
    const auto place = [&](uint32_t bytes) {
        const uint32_t at = next;
        next += (bytes + 3) & ~3u;
        if (next - base > kSectionFileBytes) {
            throw std::length_error("the test image's imports do not fit its .idata section");
        }
        return at;
    };
    for (size_t m = 0; m < imports.size(); ++m) {
        const Import &module = imports[m];
        // The extra entry stays zero and ends both the lookup and the address table.
        const auto tableBytes = static_cast<uint32_t>(module.functions.size() + 1) * 4;
        const uint32_t lookup = place(tableBytes);
        const uint32_t slots = place(tableBytes);
        const uint32_t name = place(static_cast<uint32_t>(module.dll.size() + 1));
        std::memcpy(file.data() + RvaToFile(kImports, name), module.dll.c_str(), module.dll.size());
        const uint32_t descriptor =
            kDescriptorsFileOffset + static_cast<uint32_t>(m) * pe::kImportDescriptorSize;
        Put32(file, descriptor + pe::kImportLookupOffset, lookup);
        Put32(file, descriptor + pe::kImportNameOffset, name);
        Put32(file, descriptor + pe::kImportSlotsOffset, slots);
        for (size_t f = 0; f < module.functions.size(); ++f) {
            const std::string &function = module.functions[f];
            // Two bytes of hint, left zero, come before the name and one NUL after it, so
            // "ExFreePool" needs 13 bytes.
            const uint32_t hintName = place(static_cast<uint32_t>(function.size() + 3));
            std::memcpy(file.data() + RvaToFile(kImports, hintName) + 2, function.c_str(),
                        function.size());
            const auto entry = static_cast<uint32_t>(f * 4);
            Put32(file, RvaToFile(kImports, lookup + entry), hintName);
            Put32(file, RvaToFile(kImports, slots + entry), hintName);
            // Holds a relative address, not a file offset. In ExampleParts the first address table
            // lies at 0x2048, so "ntoskrnl.exe!KeSetEvent", its second entry, is at 0x204C.
            built.slots[module.dll + "!" + function] = slots + entry;
            if (m == 0 && f == 0) {
                built.lookupTable = RvaToFile(kImports, lookup);
                built.functionName = RvaToFile(kImports, hintName) + 2;
            }
        }
    }
    Put32(file, DirectoryField(pe::kImportDirectory, 0), base);
    Put32(file, DirectoryField(pe::kImportDirectory, 4),
          static_cast<uint32_t>(imports.size() + 1) * pe::kImportDescriptorSize);
}

// .reloc: one block per page, each padded to a whole number of 32-bit words with an entry
// that changes nothing, as linkers write them.
void WriteRelocations(std::vector<uint32_t> addresses, std::vector<uint8_t> &file)
{
    if (addresses.empty()) {
        return;
    }
    // Sorting brings the addresses of one page together; unsorted, a page could get several
    // blocks.
    std::sort(addresses.begin(), addresses.end());
    std::vector<uint8_t> blocks;
    for (auto at = addresses.begin(); at != addresses.end();) {
        const uint32_t page = *at & ~0xFFFu;
        const auto end =
            std::find_if(at, addresses.end(), [&](uint32_t a) { return (a & ~0xFFFu) != page; });
        std::vector<uint16_t> entries;
        for (; at != end; ++at) {
            entries.push_back(
                static_cast<uint16_t>((pe::kRelocationHighLow << 12) | (*at & 0xFFF)));
        }
        if (entries.size() % 2 != 0) {
            entries.push_back(0);
        }
        // The 8-byte block header holds the page and the block's size, padding included. One
        // address at 0x1010 gives page 0x1000, an entry with offset 0x010 and a padding entry: 12
        // bytes.
        std::vector<uint8_t> block(8 + entries.size() * 2);
        Put32(block, 0, page);
        Put32(block, 4, static_cast<uint32_t>(block.size()));
        std::memcpy(block.data() + 8, entries.data(), entries.size() * 2);
        blocks.insert(blocks.end(), block.begin(), block.end());
    }
    WriteContents(file, kRelocations, blocks);
    Put32(file, DirectoryField(pe::kRelocationDirectory, 0), kSectionRva[kRelocations]);
    // The size counts the blocks alone, so a reader bounded by it stops before the section's zero
    // fill.
    Put32(file, DirectoryField(pe::kRelocationDirectory, 4), static_cast<uint32_t>(blocks.size()));
}

}  // namespace

BuiltImage BuildImage(const ImageParts &parts)
{
    BuiltImage built;
    built.file.resize(kSectionFileOffset[kRelocations] + kSectionFileBytes);
    WriteHeaders(built.file);
    WriteContents(built.file, kText, parts.code);
    WriteContents(built.file, kData, parts.data);
    WriteImports(parts.imports, built);
    WriteRelocations(parts.addresses, built.file);
    Seal(built.file);
    return built;
}

void Seal(std::vector<uint8_t> &file)
{
    // The checksum routine needs the field's place because a PE checksum is computed as if the
    // field itself were zero.
    constexpr uint32_t kField = HeaderField(pe::kChecksumOffset);
    Put32(file, kField, pe::Checksum(file, kField));
}

void FillRelocationPage(BuiltImage &built, uint8_t fill)
{
    constexpr uint32_t kPage = 0x1000;
    // .reloc comes last in the file, so growing it moves no other section. The file goes from
    // 0xA00 to 0x1800 bytes, and only the added ones take the fill value.
    built.file.resize(kSectionFileOffset[kRelocations] + kPage, fill);
    Put32(built.file, SectionField(kRelocations, pe::kSectionRawSizeOffset), kPage);
    Seal(built.file);
}

ImageParts ExampleParts()
{
    ImageParts parts;
    parts.code.assign(0x20, 0x90);  // nop
    parts.code[0] = 0xC3;           // ret
    parts.data.assign(0x10, 0x5A);
    // The stored address assumes the preferred base: 0x10000 + 0x3008 = 0x13008. It lies at index
    // 0x10 of the code, behind the return at index 0, so it is never executed.
    Put32(parts.code, kCodeAddressAt - kSectionRva[kText], kPreferredBase + 0x3008);
    Put32(parts.data, kDataAddressAt - kSectionRva[kData], kPreferredBase + 0x300C);
    parts.addresses = {kCodeAddressAt, kDataAddressAt};
    parts.imports = {{"ntoskrnl.exe", {"ExFreePool", "KeSetEvent"}},
                     {"scsiport.sys", {"ScsiPortNotification"}}};
    return parts;
}

}  // namespace loadertest
