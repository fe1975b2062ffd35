// An export served in this process, as the plugin serves it but without nbdkit: parameters in
// nbdkit's key=value form (the virtual clock and a 1 MiB disk unless they say otherwise), the
// start checks, the booted world and the block export over it.
// Runs on: the test's thread, as the export world's driving thread, at PASSIVE_LEVEL: the worker
// fibers inside it on the virtual clock; with clock=real the world's own threads (docs/time.md).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nbd/block_export.h"
#include "nbd/export_world.h"
#include "nbd/parameters.h"

namespace bulkscsi::test {

using Parameters = std::vector<std::pair<std::string, std::string>>;

// Parsed as the plugin parses them; throws std::invalid_argument with the plugin's message.
nbd::ExportParameters ParametersOf(const Parameters &parameters);

// A loaded driver file's stop report, to standard error, where the test's output shows it.
void PrintStop(const std::string &stopReport);

class ServedUnit {
public:
    explicit ServedUnit(const Parameters &parameters = {});

    nbd::BlockExport &Disk() { return *disk_; }
    nbd::ExportWorld &World() { return *world_; }
    // Every byte of the unit, read through the export; fails the test on an error.
    std::vector<std::uint8_t> ReadAll();

private:
    std::unique_ptr<nbd::ExportWorld> world_;
    std::unique_ptr<nbd::BlockExport> disk_;
};

}  // namespace bulkscsi::test
