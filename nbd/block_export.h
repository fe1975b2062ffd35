// The exported unit as a range of bytes, served the way the disk class driver serves a file
// system: a request of any size and alignment becomes whole-block reads and writes, which the
// class-driver model splits into SRBs of at most the adapter's MaximumTransferLength. A write
// that covers a block only in part reads that block first and writes it back whole (read-
// modify-write). The adapter takes one command at a time and the class-driver model is used by
// one thread at a time, so requests from every connection take turns here; that also makes a
// read-modify-write whole with respect to every other request. After each request the
// verifier's new findings are told, and a request during which it found something fails.
//
// Runs on: nbdkit's connection threads (its parallel thread model), one request at a time under
// the export's lock; each holder is the class-driver model's thread while it has it, at
// PASSIVE_LEVEL.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "nbd/export_world.h"
#include "nbd/io_outcome.h"

namespace nbd {

class BlockExport {
public:
    explicit BlockExport(ExportWorld &world);

    std::uint64_t Size() const { return size_; }
    // The unit's block: a request of whole blocks needs no read-modify-write.
    std::uint32_t BlockSize() const { return blockSize_; }
    // The most one SRB carries: the size a client should not exceed.
    std::uint32_t TransferLimit() const { return transferLimit_; }
    bool Writable() const { return writable_; }

    // The byte range must lie within Size(), as nbdkit guarantees.
    Outcome Read(std::span<std::uint8_t> data, std::uint64_t offset);
    Outcome Write(std::span<const std::uint8_t> data, std::uint64_t offset);
    // Makes every write so far durable.
    Outcome Flush();

private:
    // The whole blocks that hold a byte range.
    struct Blocks {
        std::uint64_t first = 0;
        std::uint64_t count = 0;
        std::size_t head = 0;  // where the range starts in the first block
        bool aligned = false;  // the range is exactly these blocks
    };
    Blocks Cover(std::uint64_t offset, std::size_t length) const;
    Outcome ReadBlocks(std::uint64_t first, std::span<std::uint8_t> data, const std::string &what);
    Outcome WriteBlocks(std::uint64_t first, std::span<const std::uint8_t> data,
                        const std::string &what);
    Outcome ReadModifyWrite(const Blocks &blocks, std::span<const std::uint8_t> data,
                            const std::string &what);
    // The outcome, failed when the verifier found something during the request.
    Outcome WithFindings(const std::string &what, Outcome outcome);

    ExportWorld &world_;
    classdriver::ClassDriver &driver_;
    std::size_t unit_;
    std::uint32_t blockSize_;
    std::uint64_t size_;
    std::uint32_t transferLimit_;
    bool writable_;
    std::mutex mutex_;
};

}  // namespace nbd
