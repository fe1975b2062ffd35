// Scripted faults put on the world's clock: each acts on the emulated device (its units or its
// transport), the stick or the completion gate when its time comes, counted from now.
#pragma once

#include <vector>

#include "world/scripted_fault.h"
#include "world/world.h"

namespace sim {

void ArmFaults(World &world, const std::vector<ScriptedFault> &faults);

}  // namespace sim
