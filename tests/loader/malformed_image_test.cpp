// Every defect that makes a file unloadable is refused before anything is run, with a message
// that names the file and says precisely what is wrong. Each case breaks one part of an
// otherwise valid image.
#include "platform/loader/driver_image.h"
#include "tests/loader/fake_routines.h"
#include "tests/loader/test_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace loadertest {
namespace {

// One case of the table: apply breaks a freshly built image in place, and the refusal must then
// contain every string in words. Each string is searched for on its own, so their order and the
// text between them do not matter.
struct Malformation {
    const char *label;
    std::function<void(BuiltImage &)> apply;
    std::vector<std::string> words;  // what the message must say
};

// Writes a full 32 bits at the header field. The 16-bit fields, such as the machine or the section
// count, go through Put16 instead, because a 32-bit write would also overwrite the field after
// them.
void PutHeader32(BuiltImage &b, uint32_t field, uint32_t value)
{
    Put32(b.file, HeaderField(field), value);
}

const uint32_t kFirstDescriptor = kDescriptorsFileOffset;
// A relocation block opens with its page address and its size, four bytes each, so the 16-bit
// entries begin 8 bytes in.
const uint32_t kRelocationEntries = kRelocationBlockFileOffset + 8;

// Lists `modules` import descriptors, written into .reloc, that share one lookup table of 512
// entries, each naming the first function of the example: thousands of imports, from a few
// hundred bytes of descriptors.
void ShareOneLookupTable(BuiltImage &b, uint32_t modules)
{
    // Both addresses lie in .reloc, which starts at 0x4000. The table takes 512 * 4 = 0x800 bytes,
    // from 0x4400 to 0x4C00. The descriptors have the 0x300 bytes before it, room for 38 of 20
    // bytes with the closing one included, so modules must not exceed 37.
    constexpr uint32_t kDescriptors = 0x4100;
    constexpr uint32_t kTable = 0x4400;
    constexpr uint32_t kEntries = 512;
    // This has to precede the writes below: the example's file holds only 0x200 bytes of .reloc,
    // and the table starts at 0x400 into it. Filling with zeros also supplies the entry that ends
    // the lookup table and the descriptor that ends the list.
    FillRelocationPage(b, 0);
    // Borrowing the example's own module and function names keeps each import well formed by
    // itself, which leaves the total amount of reading as the defect.
    const uint32_t moduleName = Get32(b.file, kFirstDescriptor + pe::kImportNameOffset);
    const uint32_t functionName = Get32(b.file, b.lookupTable);
    for (uint32_t i = 0; i < kEntries; ++i) {
        Put32(b.file, RvaToFile(kRelocations, kTable + i * 4), functionName);
    }
    for (uint32_t m = 0; m < modules; ++m) {
        const uint32_t at = RvaToFile(kRelocations, kDescriptors + m * pe::kImportDescriptorSize);
        Put32(b.file, at + pe::kImportLookupOffset, kTable);
        Put32(b.file, at + pe::kImportNameOffset, moduleName);
        // The one table serves as address table too, so that no descriptor is refused for lacking
        // one.
        Put32(b.file, at + pe::kImportSlotsOffset, kTable);
    }
    // The size counts one descriptor more than modules, for the all-zero one that closes the list:
    // 12 * 20 = 240 bytes for 11 modules. Eleven passes over 512 entries of 4 bytes come to 22528
    // bytes, more than the 20480 of SizeOfImage, although the file stores the table once.
    Put32(b.file, DirectoryField(pe::kImportDirectory, 0), kDescriptors);
    Put32(b.file, DirectoryField(pe::kImportDirectory, 4),
          (modules + 1) * pe::kImportDescriptorSize);
}

// No case calls Seal after its edit, so the stored checksum goes stale, and the expected words
// hold only while the loader compares the checksum after its other checks. The figures in the
// words follow from the example: a file of 0xA00 bytes, an image of 0x5000 and a PE signature at
// 64. The section table, for instance, starts at 64 + 24 + 224 = 312, and its four 40-byte entries
// end at 472, which is 0x1D8. A change to the example's layout has to be carried into these
// strings.
const Malformation kMalformations[] = {
    {"shorter than the MZ header",
     [](BuiltImage &b) { b.file.resize(0x20); },
     {"the file ends at byte 32, inside the MZ header at byte 0"}},
    {"no MZ header", [](BuiltImage &b) { b.file[1] = 'X'; }, {"does not start with the MZ header"}},
    {"PE header offset past the end",
     [](BuiltImage &b) { Put32(b.file, pe::kDosHeaderPeOffset, 0xFFFFFFF0); },
     {"the file ends at byte 2560, inside the PE signature and file header at byte 4294967280"}},
    {"no PE signature",
     [](BuiltImage &b) { b.file[kPeOffset + 1] = 'X'; },
     {"no PE signature at byte 64"}},
    {"x86-64 machine",
     [](BuiltImage &b) { Put16(b.file, HeaderField(pe::kMachineOffset), 0x8664); },
     {"machine 0x8664 is not i386 (0x14c)"}},
    {"PE32+ optional header",
     [](BuiltImage &b) { Put16(b.file, HeaderField(pe::kOptionalHeaderOffset), 0x20B); },
     {"optional header magic 0x20b is not PE32 (0x10b)"}},
    {"optional header too short",
     [](BuiltImage &b) { Put16(b.file, HeaderField(pe::kOptionalHeaderSizeOffset), 64); },
     {"SizeOfOptionalHeader 64 is smaller than the 96 bytes"}},
    {"too many directories",
     [](BuiltImage &b) { PutHeader32(b, pe::kDirectoryCountOffset, 17); },
     {"claims 17 directories, of at most 16"}},
    {"directories beyond the optional header",
     [](BuiltImage &b) { Put16(b.file, HeaderField(pe::kOptionalHeaderSizeOffset), 160); },
     {"SizeOfOptionalHeader 160 cannot hold the 16 data directories"}},
    {"section alignment not a power of two",
     [](BuiltImage &b) { PutHeader32(b, pe::kSectionAlignmentOffset, 0x3000); },
     {"the section alignment 0x3000 is not a power of two"}},
    {"no file alignment",
     [](BuiltImage &b) { PutHeader32(b, pe::kFileAlignmentOffset, 0); },
     {"the file alignment 0x0 is not a power of two"}},
    {"file alignment above the section alignment",
     [](BuiltImage &b) { PutHeader32(b, pe::kFileAlignmentOffset, 0x2000); },
     {"the file alignment 0x2000 exceeds the section alignment 0x1000"}},
    {"sections smaller than pages",
     [](BuiltImage &b) { PutHeader32(b, pe::kSectionAlignmentOffset, 0x200); },
     {"the section alignment 0x200 is smaller than a page"}},
    {"no image size",
     [](BuiltImage &b) { PutHeader32(b, pe::kSizeOfImageOffset, 0); },
     {"SizeOfImage 0x0 is not a size this reader lays out"}},
    {"a huge image",
     [](BuiltImage &b) { PutHeader32(b, pe::kSizeOfImageOffset, 0x80000000); },
     {"SizeOfImage 0x80000000 is not a size this reader lays out (1 byte to 64 MiB)"}},
    {"headers past the end of the file",
     [](BuiltImage &b) { PutHeader32(b, pe::kSizeOfHeadersOffset, 0x100000); },
     {"SizeOfHeaders 0x100000 lies outside the file (0xa00 bytes)"}},
    {"headers short of the section table",
     [](BuiltImage &b) { PutHeader32(b, pe::kSizeOfHeadersOffset, 0x100); },
     {"SizeOfHeaders 0x100 does not cover the section table, which ends at 0x1d8"}},
    {"headers larger than the image",
     [](BuiltImage &b) { PutHeader32(b, pe::kSizeOfImageOffset, 0x1F0); },
     {"SizeOfHeaders 0x200 exceeds SizeOfImage 0x1f0"}},
    {"section table past the end of the file",
     [](BuiltImage &b) { Put16(b.file, HeaderField(pe::kSectionCountOffset), 0xFFFF); },
     {"the file ends at byte 2560, inside the section table at byte 312"}},
    {"section data past the end of the file",
     [](BuiltImage &b) { Put32(b.file, SectionField(kText, pe::kSectionRawOffsetOffset), 0x900); },
     {"section .text raw data [0x900, 0xb00) lies outside the file (0xa00 bytes)"}},
    {"section data offset that wraps",
     [](BuiltImage &b) {
         // With 0x200 bytes of raw data the end is 0x100000100. In 32 bits it would wrap to 0x100,
         // which looks like a place inside the file, so the message proves that the sum was taken
         // wider.
         Put32(b.file, SectionField(kData, pe::kSectionRawOffsetOffset), 0xFFFFFF00);
     },
     {"section .data raw data [0xffffff00, 0x100000100) lies outside the file"}},
    {"section off its alignment",
     [](BuiltImage &b) { Put32(b.file, SectionField(kData, pe::kSectionAddressOffset), 0x3100); },
     {"section .data starts at 0x3100, not a multiple of the section alignment 0x1000"}},
    {"section past the end of the image",
     [](BuiltImage &b) {
         // 0x5000 is aligned and comes after .data, so the alignment and order checks have nothing
         // to object to; the section simply begins where the image ends.
         Put32(b.file, SectionField(kRelocations, pe::kSectionAddressOffset), 0x5000);
     },
     {"section .reloc [0x5000, 0x6000) lies outside the image (SizeOfImage 0x5000)"}},
    {"section size that wraps",
     [](BuiltImage &b) {
         // 0x4000 + 0xFFFFFFFF is 0x100003FFF, which rounds up to 0x100004000 at the section
         // alignment. Cut to 32 bits that would be 0x4000 again, an empty section that fits.
         Put32(b.file, SectionField(kRelocations, pe::kSectionVirtualSizeOffset), 0xFFFFFFFF);
     },
     {"section .reloc [0x4000, 0x100004000) lies outside the image"}},
    {"overlapping sections",
     [](BuiltImage &b) {
         // The new address is still a multiple of the alignment and inside the image, so only the
         // comparison with .text before it can refuse the section.
         Put32(b.file, SectionField(kImports, pe::kSectionAddressOffset), 0x1000);
     },
     {"section .idata at 0x1000 overlaps or comes before section .text [0x1000, 0x2000)"}},
    {"section over the headers",
     [](BuiltImage &b) { Put32(b.file, SectionField(kText, pe::kSectionAddressOffset), 0); },
     {"section .text at 0x0 overlaps or comes before the headers [0x0, 0x1000)"}},
    {"import directory past the image",
     [](BuiltImage &b) { Put32(b.file, DirectoryField(pe::kImportDirectory, 0), 0x4FE0); },
     {"the import directory [0x4fe0, 0x501c) lies outside the image (SizeOfImage 0x5000)"}},
    {"debug directory past the image",
     [](BuiltImage &b) {
         // The directory starts inside the image and ends 0x100 bytes past it, so checking the
         // start alone would let it through.
         Put32(b.file, DirectoryField(pe::kDebugDirectory, 0), 0x4F00);
         Put32(b.file, DirectoryField(pe::kDebugDirectory, 4), 0x200);
     },
     {"the debug directory [0x4f00, 0x5100) lies outside the image (SizeOfImage 0x5000)"}},
    {"certificates past the end of the file",
     [](BuiltImage &b) {
         // This directory's address is a file offset. 0x900 + 0x200 = 0xB00 is past the file's
         // 0xA00 bytes but far below SizeOfImage, so a check against the image would miss it.
         Put32(b.file, DirectoryField(pe::kCertificateDirectory, 0), 0x900);
         Put32(b.file, DirectoryField(pe::kCertificateDirectory, 4), 0x200);
     },
     {"the certificate directory [0x900, 0xb00) lies outside the file (0xa00 bytes)"}},
    {"relocation directory size that wraps",
     [](BuiltImage &b) { Put32(b.file, DirectoryField(pe::kRelocationDirectory, 4), 0xFFFFFFFF); },
     {"the base relocation directory [0x4000, 0x100003fff) lies outside the image"}},
    {"entry point outside every section",
     [](BuiltImage &b) { PutHeader32(b, pe::kEntryPointOffset, 0x9000); },
     {"the entry point 0x9000 lies in no section"}},
    {"entry point in data",
     [](BuiltImage &b) { PutHeader32(b, pe::kEntryPointOffset, 0x3000); },
     {"the entry point 0x3000 lies in section .data, which is not executable"}},
    {"relocations stripped",
     [](BuiltImage &b) { Put16(b.file, HeaderField(pe::kCharacteristicsOffset), 0x0103); },
     {"its relocations were stripped", "image base 0x10000"}},
    {"module name out of the image",
     [](BuiltImage &b) { Put32(b.file, kFirstDescriptor + pe::kImportNameOffset, 0x6000); },
     {"the image ends at 0x5000, inside the module name of import descriptor 0 at 0x6000"}},
    {"module name without its NUL",
     [](BuiltImage &b) {
         // With a zero fill the string at 0x4F00 would end at once as an empty name. The letters
         // make it run on to 0x5000, where the image ends.
         FillRelocationPage(b, 'A');  // no NUL after its blocks
         Put32(b.file, kFirstDescriptor + pe::kImportNameOffset, 0x4F00);
     },
     {"the module name of import descriptor 0 at 0x4f00 has no closing NUL before the image ends "
      "at 0x5000"}},
    {"function name without its NUL",
     [](BuiltImage &b) {
         // The lookup entry points at a 2-byte hint with the name behind it, which is why the
         // message gives 0x4F02 and not 0x4F00.
         FillRelocationPage(b, 'A');  // no NUL after its blocks
         Put32(b.file, b.lookupTable, 0x4F00);
     },
     {"the name of import 0 from ntoskrnl.exe at 0x4f02 has no closing NUL"}},
    {"function name out of the image",
     [](BuiltImage &b) { Put32(b.file, b.lookupTable, 0x7FFFFFF0); },
     {"the image ends at 0x5000, inside the hint of import 0 from ntoskrnl.exe at 0x7ffffff0"}},
    {"lookup table out of the image",
     [](BuiltImage &b) { Put32(b.file, kFirstDescriptor + pe::kImportLookupOffset, 0x4FFE); },
     {"inside the import lookup table of ntoskrnl.exe at 0x4ffe"}},
    {"address table out of the image",
     [](BuiltImage &b) { Put32(b.file, kFirstDescriptor + pe::kImportSlotsOffset, 0x4FFC); },
     {"inside the import address table of ntoskrnl.exe at 0x5000"}},
    {"no address table",
     [](BuiltImage &b) { Put32(b.file, kFirstDescriptor + pe::kImportSlotsOffset, 0); },
     {"the imports from ntoskrnl.exe have no import address table"}},
    {"no closing import descriptor",
     [](BuiltImage &b) {
         // The closing descriptor is still in the file, but a directory of 20 bytes covers just
         // the first one, and the reader must not look beyond the directory to find the end.
         Put32(b.file, DirectoryField(pe::kImportDirectory, 4), pe::kImportDescriptorSize);
     },
     {"the import table has no closing entry within its directory"}},
    {"import tables that share one lookup table",
     [](BuiltImage &b) { ShareOneLookupTable(b, 11); },
     {"the import tables take more than SizeOfImage 0x5000 bytes to read"}},
    {"import by ordinal",
     [](BuiltImage &b) { Put32(b.file, b.lookupTable + 4, 0x80000005); },
     {"imports ordinal 5 from ntoskrnl.exe"}},
    {"relocation of an unknown type",
     [](BuiltImage &b) { Put16(b.file, kRelocationEntries, 0xA010); },
     {"base relocation type 10 at 0x1010 (block 0x1000) is not one an i386 image uses"}},
    {"relocation past the end of the image",
     [](BuiltImage &b) {
         // The entry's top four bits, 3, are the type that patches 4 bytes, and the low twelve,
         // 0xFFD, are the offset in the page. The patch at 0x4000 + 0xFFD = 0x4FFD would end at
         // 0x5001, one byte too far.
         Put32(b.file, kRelocationBlockFileOffset, 0x4000);
         Put16(b.file, kRelocationEntries, 0x3FFD);
     },
     {"the base relocation at 0x4ffd (block 0x4000) patches 4 bytes past the end of the image"}},
    {"relocation block shorter than its header",
     [](BuiltImage &b) { Put32(b.file, kRelocationBlockFileOffset + 4, 4); },
     {"the base relocation block at 0x4000 of 4 bytes does not fit its directory"}},
    {"relocation block longer than its directory",
     [](BuiltImage &b) { Put32(b.file, kRelocationBlockFileOffset + 4, 0x1000); },
     {"the base relocation block at 0x4000 of 4096 bytes does not fit its directory"}},
    // Raw bytes of the file never reach a message: a terminal would obey them.
    {"section name of control bytes",
     [](BuiltImage &b) {
         // Seven characters and the literal's closing NUL fill the 8-byte name field exactly. The
         // backslash is expected back as \x5C, so that a name cannot imitate an escape.
         std::memcpy(b.file.data() + SectionField(kText, 0), "\x1B[2J\\\x07\xFF", 8);
         // Readable initialized data without the execute bit: the entry point lies in this
         // section, so the refusal has to quote its name.
         Put32(b.file, SectionField(kText, pe::kSectionCharacteristicsOffset), 0x40000040);
     },
     {"lies in section \\x1B[2J\\x5C\\x07\\xFF, which is not executable"}},
    {"module name of control bytes",
     [](BuiltImage &b) {
         const uint32_t name = Get32(b.file, kFirstDescriptor + pe::kImportNameOffset);
         // Six bytes overwrite the start of ntoskrnl.exe and no NUL is copied, so nl.exe remains
         // behind them in the message.
         std::memcpy(b.file.data() + RvaToFile(kImports, name), "\x1B]0;X\x07", 6);
         // Dropping the address table provokes a refusal that quotes the module name.
         Put32(b.file, kFirstDescriptor + pe::kImportSlotsOffset, 0);
     },
     {"the imports from \\x1B]0;X\\x07nl.exe have no import address table"}},
    // Checked last, so that it is the one defect of a file otherwise whole.
    {"checksum off by one",
     [](BuiltImage &b) {
         const uint32_t field = HeaderField(pe::kChecksumOffset);
         Put32(b.file, field, Get32(b.file, field) + 1);
     },
     {"the checksum in its header", "is not the file's", "changed after it was linked"}},
};

// The control for the table below: if the unbroken example were refused, a refusal there would
// prove nothing about the defect applied.
TEST(MalformedImage, TheExampleLoads)
{
    FakeRoutines routines;
    EXPECT_EQ(RefusalOf(BuildImage(ExampleParts()).file, "test.sys", routines.Resolver()),
              std::nullopt);
}

// The certificates are not loaded: their directory holds a file offset, which may lie past
// SizeOfImage as long as it lies in the file.
TEST(MalformedImage, CertificatesMayLieBeyondTheImageInsideTheFile)
{
    // The certificates start at 0x5800, past SizeOfImage at 0x5000, and the file is extended to
    // end exactly where they do, at 0x5900.
    constexpr uint32_t kCertificatesAt = kSizeOfImage + 0x800;
    constexpr uint32_t kCertificateBytes = 0x100;
    BuiltImage built = BuildImage(ExampleParts());
    built.file.resize(kCertificatesAt + kCertificateBytes, 0x30);
    Put32(built.file, DirectoryField(pe::kCertificateDirectory, 0), kCertificatesAt);
    Put32(built.file, DirectoryField(pe::kCertificateDirectory, 4), kCertificateBytes);
    // Sealing follows the last edit, because a file whose checksum does not match is refused.
    Seal(built.file);
    FakeRoutines routines;
    EXPECT_EQ(RefusalOf(built.file, "test.sys", routines.Resolver()), std::nullopt);
}

TEST(MalformedImage, EachDefectIsRefusedAndNamed)
{
    for (const Malformation &malformation : kMalformations) {
        SCOPED_TRACE(malformation.label);
        // Each case starts from a new image, so defects never add up and a message can be traced
        // to one edit.
        BuiltImage built = BuildImage(ExampleParts());
        malformation.apply(built);
        FakeRoutines routines;
        const auto refusal = RefusalOf(built.file, "test.sys", routines.Resolver());
        // Stops the test at the first file that loads, since the checks below dereference the
        // refusal.
        ASSERT_TRUE(refusal) << "loaded";
        // A search from position 0 backwards can match only at the start, so this demands that the
        // message begin with the file's name.
        EXPECT_EQ(refusal->rfind("test.sys: ", 0), 0u) << *refusal;
        for (const std::string &words : malformation.words) {
            EXPECT_NE(refusal->find(words), std::string::npos) << *refusal;
        }
        // Bytes from 0x80 up fail whether char is signed or not: negative values fail the lower
        // bound, the others the upper.
        EXPECT_TRUE(std::all_of(refusal->begin(), refusal->end(),
                                [](char c) { return c >= 0x20 && c < 0x7F; }))
            << "a raw byte in: " << *refusal;
    }
}

}  // namespace
}  // namespace loadertest
