// A valid image loads where the host maps it: laid out section by section, moved by its base
// relocations, bound to the host's routines, and with each section's own page access.
#include "platform/loader/driver_image.h"
#include "platform/loader/pe_image.h"
#include "tests/loader/fake_routines.h"
#include "tests/loader/process_pages.h"
#include "tests/loader/test_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace loadertest {
namespace {

std::vector<uint8_t> Mapped(const standin::DriverImage &image, uint32_t rva, uint32_t bytes)
{
    const auto *at = reinterpret_cast<const uint8_t *>(image.Base() + rva);
    return std::vector<uint8_t>(at, at + bytes);
}

TEST(ImageLoading, LaysOutRelocatesAndBinds)
{
    BuiltImage built = BuildImage(ExampleParts());
    FakeRoutines routines;
    const auto image = standin::DriverImage::Load(built.file, "test.sys", routines.Resolver());

    ASSERT_NE(image->Base(), kPreferredBase) << "the loader must move the image to test relocation";
    EXPECT_EQ(image->Base() % 4096, 0u);
    EXPECT_EQ(image->Size(), kSizeOfImage);
    EXPECT_EQ(image->EntryPoint(),
              reinterpret_cast<const void *>(image->Base() + kSectionRva[kText]));
    EXPECT_EQ(image->Name(), "test.sys");

    // What each section must hold: the file's bytes, with the two addresses moved by the
    // delta and the import address table holding the host's routines.
    std::vector<uint8_t> expected = built.file;
    const auto delta = static_cast<uint32_t>(image->Base() - kPreferredBase);
    for (const uint32_t at : {kCodeAddressAt, kDataAddressAt}) {
        const SectionIndex section = at < kSectionRva[kData] ? kText : kData;
        Put32(expected, RvaToFile(section, at), Get32(built.file, RvaToFile(section, at)) + delta);
    }
    for (const auto &[label, slot] : built.slots) {
        ASSERT_NE(routines.AddressOf(label), 0u) << label << " was never resolved";
        Put32(expected, RvaToFile(kImports, slot), routines.AddressOf(label));
    }
    EXPECT_EQ(Mapped(*image, 0, kSectionFileBytes),
              std::vector<uint8_t>(expected.begin(), expected.begin() + kSectionFileBytes));
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE("section " + std::to_string(i));
        const auto begin = expected.begin() + kSectionFileOffset[i];
        EXPECT_EQ(Mapped(*image, kSectionRva[i], kSectionFileBytes),
                  std::vector<uint8_t>(begin, begin + kSectionFileBytes));
    }
    // The file's .reloc bytes follow .data's; the rest of .data is zero, not those.
    EXPECT_EQ(Mapped(*image, kSectionRva[kData] + kSectionFileBytes,
                     kDataVirtualSize - kSectionFileBytes),
              std::vector<uint8_t>(kDataVirtualSize - kSectionFileBytes, 0));
}

// The example with .reloc moved a page up: the page between .data and it is in no section.
constexpr uint32_t kGapPage = kSectionRva[kRelocations];
constexpr uint32_t kMovedRelocations = kGapPage + 0x1000;
constexpr uint32_t kGappedSizeOfImage = kSizeOfImage + 0x1000;

BuiltImage WithAGapBeforeTheRelocations()
{
    BuiltImage built = BuildImage(ExampleParts());
    Put32(built.file, SectionField(kRelocations, pe::kSectionAddressOffset), kMovedRelocations);
    Put32(built.file, DirectoryField(pe::kRelocationDirectory, 0), kMovedRelocations);
    Put32(built.file, HeaderField(pe::kSizeOfImageOffset), kGappedSizeOfImage);
    Seal(built.file);
    return built;
}

TEST(ImageLoading, GivesEachSectionItsPageAccess)
{
    FakeRoutines routines;
    const auto image = standin::DriverImage::Load(WithAGapBeforeTheRelocations().file,
                                                  "test.sys", routines.Resolver());
    const struct {
        const char *part;
        uint32_t rva;
        const char *access;
    } cases[] = {
        {"headers", 0, "r--"},
        {".text", kSectionRva[kText], "r-x"},
        {".idata", kSectionRva[kImports], "r--"},
        {".data", kSectionRva[kData], "rw-"},
        {".data, past its file bytes", kSectionRva[kData] + kDataVirtualSize - 1, "rw-"},
        {"the page between .data and .reloc", kGapPage, "---"},
        {".reloc", kMovedRelocations, "r--"},
        {"the last page", kGappedSizeOfImage - 1, "r--"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.part);
        EXPECT_EQ(PageAccess(image->Base() + c.rva), c.access);
    }
}

// The example with one section's raw data 0x1800 bytes long, the file extended to hold it.
std::vector<uint8_t> WithLongRawData(SectionIndex index)
{
    constexpr uint32_t kLongRawSize = 0x1800;
    std::vector<uint8_t> file = BuildImage(ExampleParts()).file;
    const size_t held = file.size();
    file.resize(kSectionFileOffset[index] + kLongRawSize);
    for (size_t at = held; at < file.size(); ++at) {
        file[at] = static_cast<uint8_t>(at % 251 + 1);  // never zero, never in step with a page
    }
    Put32(file, SectionField(index, pe::kSectionRawSizeOffset), kLongRawSize);
    return file;
}

// Laid out with a page to spare after SizeOfImage, to see anything written past the image.
std::vector<uint8_t> LaidOutWithAPageToSpare(const std::vector<uint8_t> &file)
{
    std::vector<uint8_t> image(kSizeOfImage + 0x1000);
    pe::LayOut(file, pe::ReadHeaders(file), image);
    return image;
}

// Raw data longer than the section's place in the image fills that place and stops at its end,
// whether the next section or the end of the image lies there.
TEST(ImageLoading, RawDataLongerThanItsSectionStopsAtTheSectionsEnd)
{
    constexpr uint32_t kExtent = 0x1000;
    const std::vector<uint8_t> plain = LaidOutWithAPageToSpare(BuildImage(ExampleParts()).file);
    for (const SectionIndex index : {kText, kRelocations}) {
        SCOPED_TRACE("section " + std::to_string(index));
        const std::vector<uint8_t> file = WithLongRawData(index);
        std::vector<uint8_t> expected = plain;
        std::copy_n(file.begin(), pe::ReadHeaders(file).sizeOfHeaders, expected.begin());
        std::copy_n(file.begin() + kSectionFileOffset[index], kExtent,
                    expected.begin() + kSectionRva[index]);
        EXPECT_TRUE(LaidOutWithAPageToSpare(file) == expected)
            << "the long raw data is not exactly the section's place in the image";
    }
}

// A fixup may patch the last four bytes of the image (one byte further is refused: see
// MalformedImage).
TEST(ImageLoading, AFixupOfTheImagesLastFourBytesIsApplied)
{
    constexpr uint32_t kLastWord = kSizeOfImage - 4;
    constexpr uint32_t kAddressOfData = kPreferredBase + kSectionRva[kData];
    ImageParts parts = ExampleParts();
    parts.addresses.push_back(kLastWord);
    BuiltImage built = BuildImage(parts);
    FillRelocationPage(built, 0);
    Put32(built.file, RvaToFile(kRelocations, kLastWord), kAddressOfData);
    Seal(built.file);
    FakeRoutines routines;
    const auto image = standin::DriverImage::Load(built.file, "test.sys", routines.Resolver());
    EXPECT_EQ(Get32(Mapped(*image, kLastWord, 4), 0),
              static_cast<uint32_t>(image->Base() + kSectionRva[kData]));
}

TEST(ImageLoading, AsksForModulesInLowercaseAndNamesAsWritten)
{
    ImageParts parts = ExampleParts();
    parts.imports = {{"NtosKrnl.EXE", {"ExFreePool"}}};
    FakeRoutines routines;
    standin::DriverImage::Load(BuildImage(parts).file, "test.sys", routines.Resolver());
    EXPECT_EQ(routines.asked, std::vector<std::string>{"ntoskrnl.exe!ExFreePool"});
}

TEST(ImageLoading, NamesEveryImportThePlatformLacksInOneMessage)
{
    FakeRoutines routines;
    routines.missing = {"ntoskrnl.exe!KeSetEvent", "scsiport.sys!ScsiPortNotification"};
    EXPECT_EQ(RefusalOf(BuildImage(ExampleParts()).file, "test.sys", routines.Resolver()),
              "test.sys: imports ntoskrnl.exe!KeSetEvent and scsiport.sys!ScsiPortNotification, "
              "which the platform stand-in does not provide");
}

TEST(ImageLoading, RefusesRoutinesAbove4GiB)
{
#if UINTPTR_MAX > 0xFFFFFFFFu
    FakeRoutines routines;
    const standin::ImportResolver fake = routines.Resolver();
    const standin::ImportResolver resolve = [&](std::string_view dll, std::string_view name) {
        return name == "KeSetEvent" ? reinterpret_cast<const void *>(uintptr_t{1} << 32)
                                    : fake(dll, name);
    };
    const auto refusal = RefusalOf(BuildImage(ExampleParts()).file, "test.sys", resolve);
    ASSERT_TRUE(refusal);
    EXPECT_NE(
        refusal->find("test.sys: ntoskrnl.exe!KeSetEvent resolves to 0x100000000, above 4 GiB"),
        std::string::npos)
        << *refusal;
    EXPECT_NE(refusal->find("load driver files in the 32-bit host build"), std::string::npos)
        << *refusal;
#else
    GTEST_SKIP() << "every address of a 32-bit host fits an import address table entry";
#endif
}

TEST(ImageLoading, LoadFileNamesWhatItCannotRead)
{
    const std::filesystem::path missing =
        std::filesystem::path(testing::TempDir()) / "no-such-driver.sys";
    FakeRoutines routines;
    try {
        standin::DriverImage::LoadFile(missing, routines.Resolver());
        ADD_FAILURE() << "loaded a file that does not exist";
    } catch (const standin::DriverImageError &error) {
        EXPECT_EQ(std::string(error.what()),
                  "cannot read " + missing.string() + ": No such file or directory");
    }
}

}  // namespace
}  // namespace loadertest
