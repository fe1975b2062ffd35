// What a run of the simulator is asked to do, from its command line.
// Runs on: the simulator's main thread, before the world is built; no IRQL: outside the kernel
// model.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "world/world_options.h"

namespace sim {

// The world's options, with the image as unit 0's medium, and the workload's and report's.
struct SimOptions : WorldOptions {
    std::uint64_t seed = 1;
    std::uint64_t operations = 1000;
    // 64 KiB reads of the file read, the workload's last phase: none unless asked for.
    std::uint64_t fileReads = 0;
    // How long a routine of a loaded driver file may run its own code before the run stops.
    std::chrono::milliseconds driverTimeLimit = kDriverTimeLimit;
    std::optional<std::string> jsonPath;
    bool progress = true;
    // What unit 0 held before the run, for its reads to be checked against.
    std::optional<std::filesystem::path> imageReference;
    bool usbList = false;  // list the real USB devices a run could take, and end
};

// Either options to run with, or the end of the program: help (kExitClean) or a bad argument
// (kExitBadArguments), with the text to show.
struct ParsedOptions {
    std::optional<SimOptions> options;
    int exitStatus = 0;
    std::string message;
};

ParsedOptions ParseOptions(int argc, const char *const *argv);

}  // namespace sim
