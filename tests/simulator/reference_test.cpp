// The verify workload's reference: what each block should hold, and which blocks of a read do
// not hold it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simulator/reference.h"

namespace bulkscsi::test {
namespace {

constexpr std::uint64_t kBlocks = 64;
constexpr std::uint64_t kSeed = 7;

// Four blocks from block 8 on, written by one write, read back with one fault put into them.
struct MismatchCase {
    std::string name;
    std::uint32_t blockSize;
    // Spoils what was read; the reference, to make a stale or misplaced block.
    std::function<void(std::vector<std::uint8_t> &read, sim::UnitReference &reference)> spoil;
    std::uint64_t mismatched;
    std::optional<std::uint64_t> firstMismatch;
};

class ReferenceMismatch : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(ReferenceMismatch, NamesTheFirstBlockThatDiffers)
{
    const MismatchCase &test = GetParam();
    sim::UnitReference reference(kBlocks, test.blockSize, kSeed, sim::ZeroContent());
    std::vector<std::uint8_t> data(4 * test.blockSize);
    std::uint32_t stamp = reference.NextStamp();
    reference.FillPattern(8, stamp, data);
    reference.Wrote(8, 4, stamp);
    test.spoil(data, reference);

    sim::CheckResult result = reference.Check(8, data);
    EXPECT_EQ(result.compared, 4u);
    EXPECT_EQ(result.mismatched, test.mismatched);
    EXPECT_EQ(result.firstMismatch, test.firstMismatch);
}

std::vector<MismatchCase> MismatchCases()
{
    auto flip = [](std::size_t offset) {
        return [offset](std::vector<std::uint8_t> &read, sim::UnitReference &) { read[offset] ^= 0x01; };
    };
    // Block 10's bytes where block 9 should be: a write that went to the wrong place.
    auto misplaced = [](std::vector<std::uint8_t> &read, sim::UnitReference &reference) {
        std::size_t size = reference.BlockSize();
        std::copy(read.begin() + 2 * size, read.begin() + 3 * size, read.begin() + size);
    };
    // Block 11 written again, but the read still finds the first write's data there.
    auto stale = [](std::vector<std::uint8_t> &, sim::UnitReference &reference) {
        reference.Wrote(11, 1, reference.NextStamp());
    };
    // The pattern of another run's seed in block 8.
    auto otherSeed = [](std::vector<std::uint8_t> &read, sim::UnitReference &reference) {
        sim::UnitReference other(kBlocks, reference.BlockSize(), kSeed + 1, sim::ZeroContent());
        std::span<std::uint8_t> first(read.data(), reference.BlockSize());
        other.FillPattern(8, 1, first);
    };
    auto nothing = [](std::vector<std::uint8_t> &, sim::UnitReference &) {};
    return {
        {"Untouched", 512, nothing, 0, std::nullopt},
        {"FirstByte", 512, flip(0), 1, 8},
        {"LastByteOfTheRead", 512, flip(4 * 512 - 1), 1, 11},
        {"MiddleOfABlock", 512, flip(2 * 512 + 301), 1, 10},
        {"LastByteOfACdBlock", 2048, flip(2048 - 1), 1, 8},
        {"MisplacedBlock", 512, misplaced, 1, 9},
        {"StaleBlock", 2048, stale, 1, 11},
        {"OtherSeed", 512, otherSeed, 1, 8},
    };
}

INSTANTIATE_TEST_SUITE_P(Faults, ReferenceMismatch, ::testing::ValuesIn(MismatchCases()),
                         [](const auto &testCase) { return testCase.param.name; });

TEST(Reference, BlocksNotWrittenAreCheckedAgainstTheInitialContent)
{
    sim::InitialContent ones = [](std::uint64_t, std::span<std::uint8_t> bytes) {
        std::fill(bytes.begin(), bytes.end(), 0xFF);
    };
    sim::UnitReference reference(kBlocks, 512, kSeed, ones);
    std::vector<std::uint8_t> data(2 * 512, 0xFF);
    data[512] = 0;
    sim::CheckResult result = reference.Check(20, data);
    EXPECT_EQ(result.compared, 2u);
    EXPECT_EQ(result.mismatched, 1u);
    EXPECT_EQ(result.firstMismatch, 21u);
}

TEST(Reference, BlocksLostToAFailedWriteAreNotChecked)
{
    sim::UnitReference reference(kBlocks, 512, kSeed, sim::ZeroContent());
    reference.Lost(4, 2);
    std::vector<std::uint8_t> data(3 * 512, 0xAA);
    sim::CheckResult result = reference.Check(4, data);
    EXPECT_EQ(result.skipped, 2u);
    EXPECT_EQ(result.compared, 1u);
    EXPECT_EQ(result.mismatched, 1u);
    EXPECT_EQ(result.firstMismatch, 6u);
}

// Each block's pattern names it and its write, and no two blocks or writes share a word after
// that: a block found elsewhere is told from the one that belongs there.
TEST(Reference, PatternsOfBlocksAndWritesDifferInEveryWord)
{
    sim::UnitReference reference(kBlocks, 512, kSeed, sim::ZeroContent());
    auto pattern = [&](std::uint64_t block, std::uint32_t stamp) {
        std::vector<std::uint64_t> words(512 / sizeof(std::uint64_t));
        reference.FillPattern(block, stamp, {reinterpret_cast<std::uint8_t *>(words.data()), 512});
        return words;
    };
    std::vector<std::uint64_t> base = pattern(3, 1);
    EXPECT_EQ(base[0], 3u);
    EXPECT_EQ(base[1], 1u);
    for (const auto &other : {pattern(4, 1), pattern(3, 2)}) {
        for (std::size_t word = 2; word < base.size(); ++word) {
            EXPECT_NE(base[word], other[word]) << "word " << word;
        }
    }
}

}  // namespace
}  // namespace bulkscsi::test
