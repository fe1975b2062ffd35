// Little-endian fields in the bytes of a file or of a mapped image, as i386 images store them.
// Runs on: the test's thread; no IRQL: outside the kernel model.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace loadertest {

void Put16(std::vector<uint8_t> &bytes, uint32_t offset, uint16_t value);
void Put32(std::vector<uint8_t> &bytes, uint32_t offset, uint32_t value);
uint32_t Get32(std::span<const uint8_t> bytes, uint32_t offset);

}  // namespace loadertest
