// Time on the platform's host clocks: durations, and instants counted from the start of whichever
// clock runs (the real clock of the simulator or the hand-driven clock of a test).
#pragma once

#include <chrono>

namespace standin {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::nanoseconds;

}  // namespace standin
