// What a run of the simulator is asked to do, from its command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "companion/link_model.h"
#include "companion/usb_disk.h"
#include "sim/scripted_fault.h"
#include "standin/types.h"

namespace sim {

// The driver serves logical units 0 to 3.
inline constexpr unsigned kMaxUnits = 4;
// The "-" that names standard output as an output file.
inline constexpr const char *kStandardOutput = "-";

struct SimOptions {
    unsigned units = 1;
    companion::UnitKind kind = companion::UnitKind::Disk;
    std::uint64_t unitBytes = std::uint64_t{64} << 20;
    std::optional<std::filesystem::path> image;  // the medium of unit 0
    std::optional<std::filesystem::path> driverFile;  // run this file, not the compiled-in driver
    bool readOnly = false;
    companion::LinkSpeed link = companion::LinkSpeed::None;
    bool virtualClock = false;
    std::uint64_t seed = 1;
    std::uint64_t operations = 1000;
    std::vector<ScriptedFault> faults;
    ULONG timeoutSeconds = 10;
    unsigned resetsBeforeGivingUp = 3;
    std::optional<std::string> tracePath;
    std::optional<std::string> jsonPath;
    bool progress = true;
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
