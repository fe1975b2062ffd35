// Time in the emulated world is the platform's: the device and the companions run on the clocks
// of the platform stand-in (the real clock of the simulator or the hand-driven clock of a test).
// Runs on: no code of its own.
#pragma once

#include "platform/runtime/clock.h"

namespace device {

using standin::Duration;
using standin::Time;

}  // namespace device
