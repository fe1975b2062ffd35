// The host side of a load in tests: an import resolver that hands out fake routine addresses
// (distinct, below 4 GiB, never called) and records what it was asked for.
// Runs on: the test's thread, as the loader binds the imports; no IRQL: outside the kernel model.
#pragma once

#include "platform/loader/driver_image.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace loadertest {

class FakeRoutines {
public:
    standin::ImportResolver Resolver();

    // The address handed out for "dll!name", or 0 when it was never asked for.
    uint32_t AddressOf(const std::string &label) const;

    std::set<std::string> missing;   // "dll!name" the host pretends not to provide
    std::vector<std::string> asked;  // "dll!name" in the order asked

private:
    std::map<std::string, uint32_t> given_;
};

// The message of the DriverImageError that loading `file` throws, or nothing when it loads.
std::optional<std::string> RefusalOf(std::span<const uint8_t> file, const std::string &name,
                                     const standin::ImportResolver &resolve);

}  // namespace loadertest
