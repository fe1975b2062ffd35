#include "platform/loader/pe_checksum.h"

namespace pe {

uint32_t Checksum(std::span<const uint8_t> file, uint32_t checksumFieldOffset)
{
    const auto byteAt = [&](size_t index) -> uint32_t {
        const bool inField = index >= checksumFieldOffset && index < checksumFieldOffset + 4u;
        return index < file.size() && !inField ? file[index] : 0;
    };
    uint32_t sum = 0;
    for (size_t i = 0; i < file.size(); i += 2) {
        sum += byteAt(i) | (byteAt(i + 1) << 8);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return ((sum & 0xFFFF) + (sum >> 16)) + static_cast<uint32_t>(file.size());
}

}  // namespace pe
