// The plugin's parameters, in nbdkit's key=value form and with the simulator's meanings: the
// world's options (size=, kind=, units=, link=, clock=, fault=, driver=, timeout=, resets=,
// trace=), image= as the exported unit's medium, and lun=, the unit that is exported. They are
// parsed by the simulator's own definitions, so that a value means the same in both.
// Runs on: the thread nbdkit calls config and config_complete on; no IRQL: outside the kernel
// model.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "world/world_options.h"

namespace nbd {

struct ExportParameters {
    sim::WorldOptions world;
    unsigned lun = 0;
};

// Either parameters to serve with, or the message that names the one that is wrong.
struct ParsedParameters {
    std::optional<ExportParameters> parameters;
    std::string error;
};

class ParameterList {
public:
    // One parameter as nbdkit hands it over; the message that names it when it is no
    // parameter of the plugin or its value cannot be used.
    std::optional<std::string> Add(const std::string &key, const std::string &value);
    // Every parameter added so far, checked against each other.
    ParsedParameters Parse() const;

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
};

// The message with every option named as a parameter: "size=" where it says "--size", as the
// simulator's definitions and helpers write them.
std::string InKeyValueForm(std::string message);

// One "key=VALUE" paragraph per parameter, with its meaning and default, for nbdkit's --help.
std::string ParameterHelp();

}  // namespace nbd
