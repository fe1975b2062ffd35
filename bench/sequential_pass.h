// Sequential requests through the whole stack in this process: a world booted from
// DriverEntry and its class-driver model, each request the next span of the unit, from its
// first block to its last and round again. What the simulator's pattern passes do.
// Runs on: the benchmark's thread as the world's driving thread, at PASSIVE_LEVEL; the world's
// own threads run the rest (docs/time.md, real time).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "world/world.h"

namespace bench {

class SequentialPass {
public:
    SequentialPass(const sim::WorldPlan &plan, std::uint64_t requestBytes);

    // Why the driver did not come up; the pass cannot run then.
    const std::optional<std::string> &BootFailure() const { return bootFailure_; }
    // One request; false when it failed.
    bool Next(bool write);

private:
    std::unique_ptr<sim::World> world_;
    std::optional<std::string> bootFailure_;
    std::vector<std::uint8_t> data_;
    std::uint64_t blocksPerRequest_ = 0;
    std::uint64_t blocks_ = 0;
    std::uint64_t next_ = 0;
};

// One in-memory disk of this many bytes on the real-time clock and a USB bus of this speed. By
// default the ideal profile (no clock tick): the benchmarks' bounds are the design's.
sim::WorldPlan DiskPlan(std::uint64_t unitBytes, standin::usb::BusSpeed speed,
                        standin::PortProfile profile = standin::PortProfile::Ideal());

}  // namespace bench
