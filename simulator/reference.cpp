#include "simulator/reference.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// SplitMix64's finaliser: every bit of the block's seed depends on every bit of its inputs.
std::uint64_t Mix(std::uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Word `index` of a block whose seed is `start` is a Weyl sequence folded by one shift: each
// word comes from the one before by an addition, so that a whole block is filled (or
// regenerated to be compared) at memory speed, several words to an instruction.
std::uint64_t WeylAt(std::uint64_t start, std::size_t index) { return start + index * kGolden; }
std::uint64_t Fold(std::uint64_t x) { return x ^ (x >> 29); }

// Up to a word at word `index` of the bytes: the last may be cut short.
void PutWord(std::span<std::uint8_t> bytes, std::size_t index, std::uint64_t word)
{
    std::size_t offset = index * sizeof word;
    std::memcpy(bytes.data() + offset, &word, std::min(sizeof word, bytes.size() - offset));
}

// A block's pattern: its address and stamp in the first two words, so that a block found in the
// wrong place is easy to name, then words from a seed of its own, made of the run's seed, the
// block and the stamp. Each word after the header is a one-to-one function of the block's seed
// and the word's place, so a stale or misplaced block differs from the right one in every word.
void Pattern(std::uint64_t seed, std::uint64_t block, std::uint32_t stamp,
             std::span<std::uint8_t> bytes)
{
    constexpr std::size_t kWord = sizeof(std::uint64_t);
    std::uint64_t start = Mix(seed ^ (block * 0xD6E8FEB86659FD93ull) ^ (std::uint64_t{stamp} << 32));
    const std::uint64_t header[2] = {block, stamp};
    std::size_t words = (bytes.size() + kWord - 1) / kWord;
    std::size_t whole = bytes.size() / kWord;
    std::size_t index = 0;
    for (; index < std::min<std::size_t>(2, words); ++index) {
        PutWord(bytes, index, header[index]);
    }
    // The bulk of the block, in a loop of whole words that the compiler widens.
    std::uint64_t x = WeylAt(start, index);
    for (; index < whole; ++index, x += kGolden) {
        std::uint64_t word = Fold(x);
        std::memcpy(bytes.data() + index * kWord, &word, kWord);
    }
    if (index < words) {
        PutWord(bytes, index, Fold(WeylAt(start, index)));
    }
}

}  // namespace

InitialContent ZeroContent()
{
    return [](std::uint64_t, std::span<std::uint8_t> bytes) {
        std::fill(bytes.begin(), bytes.end(), 0);
    };
}

UnitReference::UnitReference(std::uint64_t blocks, std::uint32_t blockSize, std::uint64_t seed,
                             InitialContent initial)
    : blockSize_(blockSize), seed_(seed), initial_(std::move(initial)), stamps_(blocks, kInitial),
      expected_(blockSize)
{
}

std::uint32_t UnitReference::NextStamp()
{
    if (++nextStamp_ == kUnknown) {
        throw std::length_error("the run made more writes than its stamps count");
    }
    return nextStamp_;
}

void UnitReference::FillPattern(std::uint64_t first, std::uint32_t stamp,
                                std::span<std::uint8_t> data) const
{
    for (std::size_t offset = 0; offset < data.size(); offset += blockSize_) {
        Pattern(seed_, first + offset / blockSize_, stamp, data.subspan(offset, blockSize_));
    }
}

void UnitReference::Wrote(std::uint64_t first, std::uint64_t count, std::uint32_t stamp)
{
    std::fill_n(stamps_.begin() + static_cast<std::ptrdiff_t>(first), count, stamp);
}

void UnitReference::Lost(std::uint64_t first, std::uint64_t count)
{
    std::fill_n(stamps_.begin() + static_cast<std::ptrdiff_t>(first), count, kUnknown);
}

void UnitReference::Expected(std::uint64_t block, std::span<std::uint8_t> bytes) const
{
    std::uint32_t stamp = stamps_[block];
    if (stamp == kInitial) {
        initial_(block * blockSize_, bytes);
    } else {
        Pattern(seed_, block, stamp, bytes);
    }
}

CheckResult UnitReference::Check(std::uint64_t first, std::span<const std::uint8_t> data)
{
    CheckResult result;
    std::span<std::uint8_t> expected(expected_);
    for (std::size_t offset = 0; offset + blockSize_ <= data.size(); offset += blockSize_) {
        std::uint64_t block = first + offset / blockSize_;
        if (stamps_[block] == kUnknown) {
            ++result.skipped;
            continue;
        }
        if (FromBefore(block) && !KnowsInitial()) {
            continue;
        }
        Expected(block, expected);
        ++result.compared;
        if (std::memcmp(expected.data(), data.data() + offset, blockSize_) != 0) {
            ++result.mismatched;
            result.firstMismatch = result.firstMismatch.value_or(block);
        }
    }
    return result;
}

}  // namespace sim
