/*
 * Converts between integers and big-endian fields one byte at a time, so neither the host's byte
 * order nor the field's alignment matters. The caller keeps offset + width within the span.
 */
#include "scsitext/big_endian.h"

namespace scsitext {

std::uint64_t ReadBigEndian(std::span<const std::uint8_t> bytes, std::size_t offset,
                            std::size_t width)
{
    std::uint64_t value = 0;
    for (std::size_t index = 0; index < width; ++index) {
        // Bytes 0x12 0x34 give 0x12, then 0x1234.
        value = (value << 8) | bytes[offset + index];
    }
    return value;
}

void WriteBigEndian(std::span<std::uint8_t> bytes, std::size_t offset, std::size_t width,
                    std::uint64_t value)
{
    // Runs from the last byte back, so value bits above the field are dropped.
    for (std::size_t index = width; index-- > 0;) {
        bytes[offset + index] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

}  // namespace scsitext
