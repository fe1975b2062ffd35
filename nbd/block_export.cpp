/*
 * Serves byte ranges through a class driver that is addressed in blocks. Read and Write take the
 * mutex and let Cover find the blocks. An aligned range then goes straight to the driver, any
 * other through a temporary buffer of whole blocks. The result passes last through WithFindings,
 * which can turn it into a failure. The private helpers take no lock and rely on the public method
 * that called them holding it.
 */
#include "nbd/block_export.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "devices/emulated/backing_store.h"

namespace nbd {
namespace {

std::string Describe(const char *operation, std::size_t length, std::uint64_t offset)
{
    return std::string(operation) + " of " + std::to_string(length) + " bytes at offset " +
           std::to_string(offset);
}

}  // namespace

// The unit's geometry is read once, here, and kept for the life of the export. The transfer limit
// is raised to one block if the driver's own limit is smaller.
BlockExport::BlockExport(ExportWorld &world)
    : world_(world), driver_(world.ClassDriver()), unit_(world.UnitIndex()),
      blockSize_(world.Unit().capacity.blockSize),
      size_(world.Unit().capacity.blocks * world.Unit().capacity.blockSize),
      transferLimit_(std::max(driver_.TransferLimit(), blockSize_)),
      writable_(world.Writable())
{
}

// With 512-byte blocks, offset 1000 and length 100 end at 1100: first is 1, last rounds up to 3,
// so count is 2 and head is 488. An empty range on a block boundary gives count 0 and counts as
// aligned.
BlockExport::Blocks BlockExport::Cover(std::uint64_t offset, std::size_t length) const
{
    std::uint64_t end = offset + length;
    std::uint64_t first = offset / blockSize_;
    std::uint64_t last = (end + blockSize_ - 1) / blockSize_;
    return {first, last - first, static_cast<std::size_t>(offset % blockSize_),
            offset % blockSize_ == 0 && end % blockSize_ == 0};
}

Outcome BlockExport::Read(std::span<std::uint8_t> data, std::uint64_t offset)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string what = Describe("read", data.size(), offset);
    Blocks blocks = Cover(offset, data.size());
    if (blocks.aligned) {
        return WithFindings(what, ReadBlocks(blocks.first, data, what));
    }
    std::vector<std::uint8_t> whole(blocks.count * blockSize_);
    Outcome outcome = ReadBlocks(blocks.first, whole, what);
    if (outcome.Ok()) {
        // Copied only on success, so a failed unaligned read leaves the caller's buffer as it was.
        std::copy_n(whole.begin() + static_cast<std::ptrdiff_t>(blocks.head), data.size(),
                    data.begin());
    }
    return WithFindings(what, outcome);
}

Outcome BlockExport::Write(std::span<const std::uint8_t> data, std::uint64_t offset)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string what = Describe("write", data.size(), offset);
    Blocks blocks = Cover(offset, data.size());
    if (blocks.aligned) {
        return WithFindings(what, WriteBlocks(blocks.first, data, what));
    }
    return WithFindings(what, ReadModifyWrite(blocks, data, what));
}

// Only the first and the last block can hold bytes outside the range: those are read, the
// range is laid over them, and every block is written.
Outcome BlockExport::ReadModifyWrite(const Blocks &blocks, std::span<const std::uint8_t> data,
                                     const std::string &what)
{
    std::vector<std::uint8_t> whole(blocks.count * blockSize_);
    std::span<std::uint8_t> firstBlock(whole.data(), blockSize_);
    std::span<std::uint8_t> lastBlock(whole.data() + whole.size() - blockSize_, blockSize_);
    bool tailPartial = (blocks.head + data.size()) % blockSize_ != 0;
    // A single block is read here even when head is 0, because this path is taken only for
    // unaligned ranges and so its tail must be partial: 100 bytes at offset 512, for instance.
    if (blocks.head != 0 || blocks.count == 1) {
        if (Outcome outcome = ReadBlocks(blocks.first, firstBlock, what); !outcome.Ok()) {
            return outcome;
        }
    }
    // With one block the read above has already fetched the tail. For 700 bytes at offset 0 only
    // this read happens, since the first block is overwritten whole.
    if (tailPartial && blocks.count > 1) {
        Outcome outcome = ReadBlocks(blocks.first + blocks.count - 1, lastBlock, what);
        if (!outcome.Ok()) {
            return outcome;
        }
    }
    // Must follow both reads, which would otherwise put old bytes over the new ones.
    std::copy(data.begin(), data.end(), whole.begin() + static_cast<std::ptrdiff_t>(blocks.head));
    return WriteBlocks(blocks.first, whole, what);
}

Outcome BlockExport::ReadBlocks(std::uint64_t first, std::span<std::uint8_t> data,
                                const std::string &what)
{
    return OutcomeOf(driver_.Read(unit_, first, data), what, driver_.Hang());
}

Outcome BlockExport::WriteBlocks(std::uint64_t first, std::span<const std::uint8_t> data,
                                 const std::string &what)
{
    return OutcomeOf(driver_.Write(unit_, first, data), what, driver_.Hang());
}

Outcome BlockExport::Flush()
{
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        world_.Flush();
    } catch (const device::StoreError &error) {
        return WithFindings("flush",
                            Outcome::Failure(EIO, std::string("flush failed: ") + error.what()));
    }
    return WithFindings("flush", {});
}

// Called after failed requests too, since findings left uncollected would be charged to the next
// request. A success becomes EIO, while an earlier failure keeps its own error code and message.
Outcome BlockExport::WithFindings(const std::string &what, Outcome outcome)
{
    std::vector<std::string> findings = world_.NewFindings();
    if (findings.empty()) {
        return outcome;
    }
    std::string message = outcome.Ok() ? what + " failed" : outcome.message;
    message += "; the verifier found the driver breaking its contract:";
    for (const std::string &finding : findings) {
        message += " " + finding + ";";
    }
    // Drops the last semicolon; the list is not empty here, so there is one.
    message.pop_back();
    return Outcome::Failure(outcome.Ok() ? EIO : outcome.error, message);
}

}  // namespace nbd
