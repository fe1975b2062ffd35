// The address the linker gave a symbol, read from the map file it wrote beside the image.
// Runs on: the test's thread; no IRQL: outside the kernel model.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace driverfile {

// GNU ld lists each global symbol on a line of its own: "<spaces>0x<address><spaces><name>".
// For i386 PE it prints C names without their leading underscore ("DriverEntry@8").
std::optional<uint32_t> SymbolAddress(std::string_view map, std::string_view symbol);

}  // namespace driverfile
