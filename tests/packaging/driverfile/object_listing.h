// Reading the listings of the driver's i386 objects for what kernel C++ must not contain:
// global constructors, exceptions, unwind tables, run-time type information, and new/delete.
// Each would need a C or C++ runtime that a kernel-mode driver does not have.
// Runs on: the test's thread, on the listings the mingw-w64 tools printed; no IRQL: outside the
// kernel model.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace driverfile {

// sectionListing: the output of `objdump -h` over the objects or their archive.
// symbolListing: the output of `nm -A -P` over the same.
// One line per finding, naming the object, the section or symbol, and what it means.
std::vector<std::string> FindRuntimeNeeds(std::string_view sectionListing,
                                          std::string_view symbolListing);

}  // namespace driverfile
