// Scripted faults put on the world's clock: each acts on the emulated device (its units or its
// transport), the stick or the completion gate when its time comes, counted from now.
// Runs on: ArmFaults on the driving thread; each action on the world's clock: the real-time
// scheduler's thread, or the driving thread in virtual time (docs/time.md), at PASSIVE_LEVEL.
#pragma once

#include <vector>

#include "world/scripted_fault.h"
#include "world/world.h"

namespace sim {

void ArmFaults(World &world, const std::vector<ScriptedFault> &faults);

}  // namespace sim
