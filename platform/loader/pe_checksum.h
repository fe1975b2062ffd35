// The checksum in the optional header, which the platform's loader verifies for a boot driver
// and this loader for every driver file it loads.
// Runs on: the loading thread, or a test's thread that inspects a file; no IRQL: outside the
// kernel model.
#pragma once

#include <cstdint>
#include <span>

namespace pe {

// The file summed as little-endian 16-bit words with end-around carry, the four bytes of the
// checksum field itself counted as zero, plus the file's length in bytes.
uint32_t Checksum(std::span<const uint8_t> file, uint32_t checksumFieldOffset);

}  // namespace pe
