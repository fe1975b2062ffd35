// However the driver file is cut or damaged, loading it either succeeds or is refused with a
// DriverImageError: it never crashes and never reads outside the file's bytes. Each attempt
// loads an exactly sized copy, so that AddressSanitizer sees where the bytes end.
#include "platform/loader/driver_image.h"
#include "platform/loader/pe_checksum.h"
#include "platform/loader/pe_image.h"
#include "tests/loader/driver_file.h"
#include "tests/loader/fake_routines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <random>
#include <string>
#include <vector>

namespace loadertest {
namespace {

enum class Outcome { kLoaded, kRefused, kFailed };

Outcome Attempt(const std::vector<uint8_t> &file)
{
    FakeRoutines routines;
    try {
        standin::DriverImage::Load(file, "bulkscsi.sys", routines.Resolver());
        return Outcome::kLoaded;
    } catch (const standin::DriverImageError &) {
        return Outcome::kRefused;
    } catch (const std::exception &error) {
        ADD_FAILURE() << "neither loaded nor refused: " << error.what();
        return Outcome::kFailed;
    }
}

// The byte ranges of the file whose damage matters most: the headers, and the import and
// relocation data of the sections that hold them.
struct Region {
    uint32_t begin;
    uint32_t end;
};

class DamagedDriverFile : public DriverFileTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(DriverFileTest::SetUp());
        const uint32_t headersEnd =
            layout_.signatureOffset + pe::kOptionalHeaderOffset + layout_.optionalHeaderSize +
            static_cast<uint32_t>(layout_.sections.size()) * pe::kSectionHeaderSize;
        regions_.push_back({0, headersEnd});
        for (const pe::DirectoryIndex index : {pe::kImportDirectory, pe::kRelocationDirectory}) {
            const pe::DataDirectory directory = layout_.directories.at(index);
            for (const pe::Section &section : layout_.sections) {
                if (directory.rva >= section.virtualAddress &&
                    directory.rva < section.virtualAddress + section.extent) {
                    // The section's contents, as far as the file holds them.
                    const uint32_t held = std::min(section.rawSize, section.virtualSize);
                    ASSERT_GT(held, 0u) << "the file holds nothing of " << section.name;
                    regions_.push_back({section.rawOffset, section.rawOffset + held});
                }
            }
        }
        ASSERT_EQ(regions_.size(), 3u) << "the import and relocation data lie in no section";
        lastRawEnd_ = layout_.sections.back().rawOffset + layout_.sections.back().rawSize;
    }

    // The checksum field of the file's own header, written with the copy's checksum.
    void StampChecksum(std::vector<uint8_t> &copy) const
    {
        const uint32_t field = layout_.signatureOffset + pe::kChecksumOffset;
        const uint32_t sum = pe::Checksum(copy, field);
        for (int i = 0; i < 4; ++i) {
            copy[field + i] = static_cast<uint8_t>(sum >> (8 * i));
        }
    }

    std::vector<Region> regions_;
    uint32_t lastRawEnd_ = 0;
};

TEST_F(DamagedDriverFile, EveryTruncationIsRefused)
{
    // The last section's data reaches the end of the file, so every cut leaves part of it out.
    ASSERT_EQ(lastRawEnd_, file_.size());
    for (size_t length = 0; length < file_.size(); ++length) {
        const std::vector<uint8_t> cut(file_.begin(),
                                       file_.begin() + static_cast<std::ptrdiff_t>(length));
        ASSERT_EQ(Attempt(cut), Outcome::kRefused) << "cut at " << length;
    }
    EXPECT_EQ(Attempt(file_), Outcome::kLoaded);
}

TEST_F(DamagedDriverFile, EveryByteOfTheHeadersAndDirectoriesSetToEdgeValues)
{
    for (const Region &region : regions_) {
        for (uint32_t at = region.begin; at < region.end; ++at) {
            for (const uint8_t value : {0x00, 0x7F, 0x80, 0xFF}) {
                std::vector<uint8_t> damaged = file_;
                damaged[at] = value;
                ASSERT_NE(Attempt(damaged), Outcome::kFailed)
                    << "byte " << at << " set to " << int{value};
            }
        }
    }
}

TEST_F(DamagedDriverFile, PseudoRandomDamageToTheHeadersAndDirectories)
{
    std::minstd_rand random(20240611);  // fixed, so that a failure can be replayed
    int outcomes[3] = {};
    for (int attempt = 0; attempt < 3000; ++attempt) {
        std::vector<uint8_t> damaged = file_;
        const int bytes = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < bytes; ++i) {
            const Region &region = regions_[random() % regions_.size()];
            damaged[region.begin + random() % (region.end - region.begin)] =
                static_cast<uint8_t>(random());
        }
        // Every other copy has its checksum stamped again, as if the damage came before the
        // link: so it reaches the checks behind the checksum's, which refuse nearly all the rest.
        if (attempt % 2 == 1) {
            StampChecksum(damaged);
        }
        const Outcome outcome = Attempt(damaged);
        ++outcomes[static_cast<int>(outcome)];
        ASSERT_NE(outcome, Outcome::kFailed) << "attempt " << attempt;
    }
    // The damage reaches both outcomes: fields that matter, and fields that do not.
    EXPECT_GT(outcomes[static_cast<int>(Outcome::kLoaded)], 0);
    EXPECT_GT(outcomes[static_cast<int>(Outcome::kRefused)], 0);
}

}  // namespace
}  // namespace loadertest
