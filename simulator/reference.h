// What each block of a unit should hold, kept compactly: a stamp per block names the write of
// this run that put the block's pattern there (0: the medium's content from before the run),
// so the reference costs four bytes a block however large the unit. A block whose write
// failed half-way is unknown and no longer checked.
// Runs on: the simulator's main thread, as the workload writes and checks; no IRQL of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace sim {

// Fills the bytes at this offset of the medium as they were before the run. An empty one: that
// content is unknown (a real device's), and blocks the run has not written are not checked
// against it.
using InitialContent = std::function<void(std::uint64_t offset, std::span<std::uint8_t> bytes)>;
InitialContent ZeroContent();

struct CheckResult {
    std::uint64_t compared = 0;    // blocks
    std::uint64_t mismatched = 0;  // blocks
    std::uint64_t skipped = 0;     // blocks unknown
    std::optional<std::uint64_t> firstMismatch;
};

class UnitReference {
public:
    UnitReference(std::uint64_t blocks, std::uint32_t blockSize, std::uint64_t seed,
                  InitialContent initial);

    std::uint64_t Blocks() const { return stamps_.size(); }
    std::uint32_t BlockSize() const { return blockSize_; }
    bool KnowsInitial() const { return static_cast<bool>(initial_); }
    // Whether the block should still hold what it held before the run.
    bool FromBefore(std::uint64_t block) const { return stamps_[block] == kInitial; }

    // A new stamp for the next write, and that write's data for the blocks from `first` on.
    std::uint32_t NextStamp();
    void FillPattern(std::uint64_t first, std::uint32_t stamp, std::span<std::uint8_t> data) const;

    // The write succeeded; or it failed in a way that may have changed the blocks.
    void Wrote(std::uint64_t first, std::uint64_t count, std::uint32_t stamp);
    void Lost(std::uint64_t first, std::uint64_t count);

    // Compares data read from the blocks from `first` on with what they should hold, where that
    // is known.
    CheckResult Check(std::uint64_t first, std::span<const std::uint8_t> data);

private:
    static constexpr std::uint32_t kInitial = 0;
    static constexpr std::uint32_t kUnknown = 0xFFFFFFFF;

    void Expected(std::uint64_t block, std::span<std::uint8_t> bytes) const;


    std::uint32_t blockSize_;
    std::uint64_t seed_;
    InitialContent initial_;
    std::vector<std::uint32_t> stamps_;
    std::uint32_t nextStamp_ = kInitial;
    // One block as it should be, regenerated for each block checked.
    std::vector<std::uint8_t> expected_;
};

}  // namespace sim
