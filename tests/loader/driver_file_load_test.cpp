// The shipped driver file loads against host routines: every import slot holds the routine the
// host gave, every fixup moved by the distance from the preferred base, every other byte as
// the file has it, and each section with its own page access.
#include "platform/loader/driver_image.h"
#include "platform/loader/pe_image.h"
#include "tests/loader/byte_fields.h"
#include "tests/loader/driver_file.h"
#include "tests/loader/fake_routines.h"
#include "tests/loader/process_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>

namespace loadertest {
namespace {

class DriverFileLoad : public DriverFileTest {
protected:
    void SetUp() override
    {
        // A fatal failure in the base SetUp returns from that function alone; without this check
        // the load would go on with an empty file or an unfilled layout_.
        ASSERT_NO_FATAL_FAILURE(DriverFileTest::SetUp());
        image_ = standin::DriverImage::Load(file_, "bulkscsi.sys", routines_.Resolver());
        // Unsigned arithmetic wraps, so a move downwards works as well: from 0x00400000 to
        // 0x00300000 the delta is 0xFFF00000, and 0x00401000 plus that is 0x00301000.
        delta_ = static_cast<uint32_t>(image_->Base() - layout_.imageBase);
    }

    // A view of the live image, not a copy, so it is valid only while image_ holds the image.
    std::span<const uint8_t> Mapped() const
    {
        return {reinterpret_cast<const uint8_t *>(image_->Base()), layout_.sizeOfImage};
    }

    // The image as the file lays it out, before relocation and binding.
    std::vector<uint8_t> FileLayout() const
    {
        std::vector<uint8_t> laidOut(layout_.sizeOfImage);
        pe::LayOut(file_, layout_, laidOut);
        return laidOut;
    }

    FakeRoutines routines_;
    std::unique_ptr<standin::DriverImage> image_;
    uint32_t delta_ = 0;
};

TEST_F(DriverFileLoad, EveryImportSlotHoldsTheHostRoutine)
{
    size_t imported = 0;
    for (const pe::ImportedModule &module : layout_.imports) {
        for (const pe::ImportedFunction &function : module.functions) {
            // Must have the same form as the label the resolver records, or AddressOf finds
            // nothing and returns 0.
            const std::string label = pe::ModuleKey(module.name) + "!" + function.name;
            SCOPED_TRACE(label);
            ASSERT_NE(routines_.AddressOf(label), 0u) << "never resolved";
            EXPECT_EQ(Get32(Mapped(), function.slot), routines_.AddressOf(label));
            ++imported;
        }
    }
    EXPECT_GT(imported, 0u);
    // asked keeps repeats, so this also fails when the loader asks twice for one import or asks
    // for something the file does not list.
    EXPECT_EQ(routines_.asked.size(), imported);
}

TEST_F(DriverFileLoad, EveryFixupMovedByTheDelta)
{
    ASSERT_NE(image_->Base(), layout_.imageBase)
        << "the loader must move the image to test relocation";
    ASSERT_FALSE(layout_.fixups.empty());
    const std::vector<uint8_t> laidOut = FileLayout();
    for (const pe::Fixup &fixup : layout_.fixups) {
        // A fixup's place is its block's address plus the offset within the block: block 0x1000
        // and offset 0x24 give 0x1024 from the image's base.
        const uint32_t at = fixup.block + fixup.offset;
        SCOPED_TRACE(pe::Hex(at));
        EXPECT_EQ(Get32(Mapped(), at), Get32(laidOut, at) + delta_);
    }
}

// Zeroes the 4 bytes of each fixup and import slot in both copies, since loading changes them on
// purpose and the two tests above check them. The rest must match byte for byte.
TEST_F(DriverFileLoad, EveryOtherByteIsTheFiles)
{
    std::vector<uint8_t> expected = FileLayout();
    std::vector<uint8_t> actual(Mapped().begin(), Mapped().end());
    const auto blank = [](std::vector<uint8_t> &bytes, uint32_t at) {
        std::fill_n(bytes.begin() + at, 4, 0);
    };
    for (const pe::Fixup &fixup : layout_.fixups) {
        blank(expected, fixup.block + fixup.offset);
        blank(actual, fixup.block + fixup.offset);
    }
    for (const pe::ImportedModule &module : layout_.imports) {
        for (const pe::ImportedFunction &function : module.functions) {
            blank(expected, function.slot);
            blank(actual, function.slot);
        }
    }
    EXPECT_TRUE(expected == actual) << "the mapped image differs from the file's layout";
}

TEST_F(DriverFileLoad, EachSectionHasItsPageAccess)
{
    EXPECT_EQ(PageAccess(image_->Base()), "r--") << "headers";
    bool sawCode = false;
    for (const pe::Section &section : layout_.sections) {
        SCOPED_TRACE(section.name);
        const std::string expected = std::string("r") + (section.IsWritable() ? "w" : "-") +
                                     (section.IsExecutable() ? "x" : "-");
        // One check per 4096-byte page: an extent of 0x1800 covers the pages at 0 and 0x1000.
        for (uint32_t page = 0; page < section.extent; page += 4096) {
            EXPECT_EQ(PageAccess(image_->Base() + section.virtualAddress + page), expected);
        }
        // The expected access comes from the file's own flags, so this separately pins down that
        // .text is executable and not writable.
        sawCode |= section.name == ".text" && expected == "r-x";
    }
    EXPECT_TRUE(sawCode) << "no .text section with read and execute access";
}

TEST_F(DriverFileLoad, LoadFileNamesTheImageByItsFileName)
{
    FakeRoutines routines;
    const auto image = standin::DriverImage::LoadFile(BULKSCSI_DRIVER_FILE, routines.Resolver());
    EXPECT_EQ(image->Name(), "bulkscsi.sys");
    // The comparison stops at the headers: this image is loaded while the first is still mapped,
    // so its base differs and relocated values in the sections would differ too.
    EXPECT_EQ(std::memcmp(Mapped().data(), reinterpret_cast<const void *>(image->Base()),
                          layout_.sizeOfHeaders),
              0);
}

using DriverFileRefusal = DriverFileTest;

// The resolver provides nothing, and the single refusal must list all the imports instead of
// stopping at the first. rfind with position 0 can match at the start only, so it tests the
// prefix.
TEST_F(DriverFileRefusal, NamesEveryImportWhenTheHostProvidesNone)
{
    const auto refusal = RefusalOf(file_, "bulkscsi.sys", [](auto, auto) { return nullptr; });
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->rfind("bulkscsi.sys: imports ", 0), 0u) << *refusal;
    for (const pe::ImportedModule &module : layout_.imports) {
        for (const pe::ImportedFunction &function : module.functions) {
            const std::string label = pe::ModuleKey(module.name) + "!" + function.name;
            EXPECT_NE(refusal->find(label), std::string::npos)
                << label << " not named in: " << *refusal;
        }
    }
}

}  // namespace
}  // namespace loadertest
