// The checksum that the loader verifies for a kernel-mode image.
#pragma once

#include <cstdint>
#include <span>

namespace pe {

// The file summed as little-endian 16-bit words with end-around carry, the four bytes of the
// checksum field itself counted as zero, plus the file's length in bytes.
uint32_t Checksum(std::span<const uint8_t> file, uint32_t checksumFieldOffset);

}  // namespace pe
