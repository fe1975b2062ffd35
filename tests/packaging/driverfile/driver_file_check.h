// What makes a file a loadable i386 kernel-mode driver for this system: every property that
// bulkscsi.sys and bulkusb.sys must have, checked on the bytes of the file.
// Runs on: the test's thread, on the file's bytes; no IRQL: outside the kernel model.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace driverfile {

// The routines a driver file may import, by module (in lower case, as the loader keys them).
// Every module it names must be imported from.
struct ModuleImports {
    std::string module;
    std::vector<std::string> routines;
};
using ExpectedImports = std::vector<ModuleImports>;

// One line per property the file lacks; empty when it has them all. entryAddress is the
// address of DriverEntry as the linker placed it (image base included).
std::vector<std::string> CheckDriverFile(std::span<const uint8_t> file, uint32_t entryAddress,
                                         const ExpectedImports &imports);

}  // namespace driverfile
