/*
 * Passes reads to the inner store, then inverts the first byte of each marked block that begins
 * inside the buffer.
 */
#include "world/corrupting_store.h"

#include <algorithm>

namespace sim {

CorruptingStore::CorruptingStore(std::unique_ptr<device::BackingStore> inner,
                                 std::uint32_t blockSize)
    : inner_(std::move(inner)), blockSize_(blockSize)
{
}

bool CorruptingStore::Read(std::uint64_t offset, std::span<std::uint8_t> bytes)
{
    if (!inner_->Read(offset, bytes)) {
        return false;
    }
    if (!any_) {
        return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t end = offset + bytes.size();
    for (std::uint64_t block = offset / blockSize_; block * blockSize_ < end; ++block) {
        std::uint64_t start = block * blockSize_;
        bool bad = std::any_of(ranges_.begin(), ranges_.end(), [&](const auto &range) {
            // Subtracting after the lower-bound test avoids the overflow that first + count could
            // have.
            return block >= range.first && block - range.first < range.count;
        });
        // With 512-byte blocks, a 600-byte read at 700 skips block 1, which starts at 512, and
        // flips bytes[324] for block 2.
        if (bad && start >= offset) {
            bytes[start - offset] ^= 0xFF;
        }
    }
    return true;
}

void CorruptingStore::Corrupt(device::BlockRange range)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ranges_.push_back(range);
    any_ = true;
}

}  // namespace sim
