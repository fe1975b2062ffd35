/*
 * Keeps one 32-bit stamp per block in place of the data, and rebuilds the expected bytes whenever
 * a read is checked. A writer takes a stamp from NextStamp, fills its buffer with FillPattern and
 * records the outcome with Wrote, or with Lost when the content is no longer known. Check then
 * regenerates each block from the same seed, block number and stamp. Two stamp values are
 * reserved: kInitial for a block not yet written and kUnknown for one that cannot be compared.
 */
#include "sim/reference.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

// SplitMix64: a fast, well-spread sequence from one seed, for block patterns.
std::uint64_t Mix(std::uint64_t &state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A block's pattern: its address and stamp in the first two words, so that a block found in the
// wrong place is easy to name, then words that depend on the seed, the block and the stamp.
void Pattern(std::uint64_t seed, std::uint64_t block, std::uint32_t stamp,
             std::span<std::uint8_t> bytes)
{
    std::uint64_t state = seed ^ (block * 0xD6E8FEB86659FD93ull) ^ (std::uint64_t{stamp} << 32);
    std::uint64_t header[2] = {block, stamp};
    std::size_t offset = 0;
    // A 512-byte block gets 16 header bytes and then 62 mixed words; the min calls here and below
    // keep a shorter span from being overrun.
    for (std::uint64_t word : header) {
        std::size_t take = std::min(sizeof word, bytes.size() - offset);
        std::memcpy(bytes.data() + offset, &word, take);
        offset += take;
    }
    for (; offset < bytes.size(); offset += sizeof(std::uint64_t)) {
        std::uint64_t word = Mix(state);
        std::memcpy(bytes.data() + offset, &word, std::min(sizeof word, bytes.size() - offset));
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
    : blockSize_(blockSize), seed_(seed), initial_(std::move(initial)), stamps_(blocks, kInitial)
{
}

std::uint32_t UnitReference::NextStamp()
{
    // The counter must not reach kUnknown: Check would skip every block written with that stamp.
    if (++nextStamp_ == kUnknown) {
        throw std::length_error("the run made more writes than its stamps count");
    }
    return nextStamp_;
}

void UnitReference::FillPattern(std::uint64_t first, std::uint32_t stamp,
                                std::span<std::uint8_t> data) const
{
    // The data must be whole blocks, since subspan may not reach past the end. With 512-byte
    // blocks, 1024 bytes from block 100 become the patterns of blocks 100 and 101.
    for (std::size_t offset = 0; offset < data.size(); offset += blockSize_) {
        Pattern(seed_, first + offset / blockSize_, stamp, data.subspan(offset, blockSize_));
    }
}

void UnitReference::Wrote(std::uint64_t first, std::uint64_t count, std::uint32_t stamp)
{
    // The range is not checked here: first + count must stay within the unit's blocks.
    std::fill_n(stamps_.begin() + static_cast<std::ptrdiff_t>(first), count, stamp);
}

void UnitReference::Lost(std::uint64_t first, std::uint64_t count)
{
    // Check skips these blocks until a later Wrote gives them a stamp again.
    std::fill_n(stamps_.begin() + static_cast<std::ptrdiff_t>(first), count, kUnknown);
}

void UnitReference::Expected(std::uint64_t block, std::span<std::uint8_t> bytes) const
{
    // Callers must rule out kUnknown first, as Check does; here it would pass for an ordinary
    // stamp.
    std::uint32_t stamp = stamps_[block];
    if (stamp == kInitial) {
        // The initial content is addressed in bytes, not blocks: block 3 of 512 bytes starts at
        // 1536.
        initial_(block * blockSize_, bytes);
    } else {
        Pattern(seed_, block, stamp, bytes);
    }
}

CheckResult UnitReference::Check(std::uint64_t first, std::span<const std::uint8_t> data) const
{
    CheckResult result;
    std::vector<std::uint8_t> expected(blockSize_);
    // A tail shorter than one block is neither compared nor counted.
    for (std::size_t offset = 0; offset + blockSize_ <= data.size(); offset += blockSize_) {
        std::uint64_t block = first + offset / blockSize_;
        if (stamps_[block] == kUnknown) {
            ++result.skipped;
            continue;
        }
        Expected(block, expected);
        ++result.compared;
        if (!std::equal(expected.begin(), expected.end(), data.begin() + offset)) {
            ++result.mismatched;
            // value_or keeps the block already recorded, so later mismatches only raise the count.
            result.firstMismatch = result.firstMismatch.value_or(block);
        }
    }
    return result;
}

}  // namespace sim
