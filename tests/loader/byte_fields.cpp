/*
 * Copies values in and out with memcpy, so an offset needs no alignment and the bytes keep the
 * host's order. Nothing checks bounds: offset plus the value's size must stay within the bytes.
 */
#include "tests/loader/byte_fields.h"

#include <cstring>

namespace loadertest {

void Put16(std::vector<uint8_t> &bytes, uint32_t offset, uint16_t value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

void Put32(std::vector<uint8_t> &bytes, uint32_t offset, uint32_t value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

uint32_t Get32(std::span<const uint8_t> bytes, uint32_t offset)
{
    uint32_t value;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

}  // namespace loadertest
