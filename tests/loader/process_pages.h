// What the host says about this process's pages, to check a loaded image's mapping from the
// outside rather than through the loader's own records.
// Runs on: the test's thread; no IRQL: outside the kernel model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace loadertest {

// The access of the page holding `address` as /proc/self/maps writes it ("r-x"), or nothing
// when no mapping holds it.
std::optional<std::string> PageAccess(uintptr_t address);

// Whether every page of [address, address + bytes) is mapped. Asks the kernel directly, with
// no allocation that could map the range again in between.
bool IsMapped(uintptr_t address, std::size_t bytes);

}  // namespace loadertest
