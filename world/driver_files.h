// The shipped driver files a run boots in place of the compiled-in drivers: bulkscsi.sys for the
// adapter driver (--driver), bulkusb.sys for the companion USB bulk driver
// (--companion-driver), either or both, each loaded and bound to the stand-in before the world
// is built and kept until it is down, since their code runs until then.
// Runs on: the driving thread, before the world is built; no IRQL: outside the kernel model.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/loader/loaded_driver.h"

namespace sim {

struct WorldOptions;

// How long a routine of a loaded driver file may run its own code before the run stops, unless
// the program is told otherwise.
inline constexpr std::chrono::milliseconds kDriverTimeLimit{5000};

struct DriverFiles {
    // Throws standin::DriverImageError naming the file and its defect.
    static DriverFiles Load(const WorldOptions &options);

    std::vector<const standin::LoadedDriver *> All() const;
    // "compiled-in", or the file's path, for each driver.
    static std::string Describe(const WorldOptions &options);

    std::unique_ptr<standin::LoadedDriver> adapter;
    std::unique_ptr<standin::LoadedDriver> companion;
};

}  // namespace sim
