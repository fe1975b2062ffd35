// Whether the machine can hold what a run keeps in memory: the in-memory units' media, which
// the verify workload writes whole, and the reference of what each block should hold. A run
// that cannot is refused before it starts, not stopped half-way by an allocation that fails.
// Runs on: the simulator's main thread, before the world is built; no IRQL: outside the kernel
// model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "world/world_options.h"

namespace sim {

// The bytes a run with these options keeps in memory.
std::uint64_t MemoryNeeded(const WorldOptions &options);
// What the machine can give a program now (MemAvailable), or nothing when it does not say.
std::optional<std::uint64_t> AvailableMemory();
// Why the run cannot be held in memory, or nothing when it can.
std::optional<std::string> MemoryShortfall(const WorldOptions &options);

}  // namespace sim
