// What makes a file a loadable i386 kernel-mode driver for this system: every property that
// bulkscsi.sys must have, checked on the bytes of the file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace driverfile {

// One line per property the file lacks; empty when it has them all. entryAddress is the
// address of DriverEntry as the linker placed it (image base included).
std::vector<std::string> CheckDriverFile(std::span<const uint8_t> file, uint32_t entryAddress);

}  // namespace driverfile
