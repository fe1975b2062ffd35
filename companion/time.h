// Time in the emulated world: durations, and instants counted from the start of whichever clock
// runs the companion (the real clock of the simulator or the hand-driven clock of a test).
#pragma once

#include <chrono>

namespace companion {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::nanoseconds;

}  // namespace companion
