/*
 * Boots a world, takes the first unit's geometry, then steps one wrapping block position through
 * reads or writes that share one buffer.
 */
#include "bench/sequential_pass.h"

#include <utility>

namespace bench {

// world_ must stay declared before bootFailure_, whose initializer boots it.
SequentialPass::SequentialPass(const sim::WorldPlan &plan, std::uint64_t requestBytes)
    : world_(std::make_unique<sim::World>(plan)), bootFailure_(world_->Boot(nullptr)),
      data_(requestBytes, 0x5A)
{
    // blocks_ stays 0 on this path, so calling Next would divide by zero.
    if (bootFailure_) {
        return;
    }
    const classdriver::UnitInfo &unit = world_->ClassDriver().Units().at(0);
    blocksPerRequest_ = requestBytes / unit.capacity.blockSize;
    blocks_ = unit.capacity.blocks;
}

bool SequentialPass::Next(bool write)
{
    classdriver::ClassDriver &driver = world_->ClassDriver();
    auto result = write ? driver.Write(0, next_, data_) : driver.Read(0, next_, data_);
    // Advances even after a failed request; 64 MiB in 1 MiB requests is back at block 0 after 64.
    // The unit must hold a whole number of requests, or the last runs past its end.
    next_ = (next_ + blocksPerRequest_) % blocks_;
    return result.Ok();
}

sim::WorldPlan DiskPlan(std::uint64_t unitBytes, standin::usb::BusSpeed speed,
                        standin::PortProfile profile)
{
    sim::WorldPlan plan;
    plan.units.push_back({device::UnitKind::Disk, unitBytes, std::nullopt, false});
    plan.speed = speed;
    plan.profile = std::move(profile);
    return plan;
}

}  // namespace bench
