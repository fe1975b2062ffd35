// Multi-byte SCSI fields are big-endian (SAM-5, data field requirements): one codec for every
// host world that builds or reads CDBs and parameter data.
// Runs on: any thread, at any IRQL of the model (host code that only computes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace scsitext {

// The unsigned field of `width` bytes (at most 8) at `offset`.
std::uint64_t ReadBigEndian(std::span<const std::uint8_t> bytes, std::size_t offset,
                            std::size_t width);
// Stores the low `width` bytes of value at `offset`, most significant first.
void WriteBigEndian(std::span<std::uint8_t> bytes, std::size_t offset, std::size_t width,
                    std::uint64_t value);

}  // namespace scsitext
