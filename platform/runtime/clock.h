// Time on the world's one clock: durations, and instants counted from the start of whichever
// clock the world runs on (the real-time scheduler's steady clock, or a virtual-time
// scheduler's, moved by the simulator or by a test's hand).
// Runs on: plain values, used on any thread at any IRQL.
#pragma once

#include <chrono>

namespace standin {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::nanoseconds;

}  // namespace standin
