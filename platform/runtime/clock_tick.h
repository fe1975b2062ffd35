// The kernel's clock tick: the interval on which its timers fire, the port driver's timer
// among them. A system runs at its normal tick until a driver asks for a finer one with
// ExSetTimerResolution; it then runs at the tick asked for, never finer than the finest the
// platform can give, until the driver lets the request go. The port driver model sets the
// platform's two ticks from its profile for as long as it runs; a tick given by hand (the
// simulator's --tick) is fixed, and requests then leave it as it is.
//
// Runs on: read by any thread (the one that runs the port driver's timers, a miniport routine)
// at up to DISPATCH_LEVEL; changed by the thread that runs ExSetTimerResolution, at
// PASSIVE_LEVEL, or that makes or ends the port driver model.
#pragma once

#include <cstdint>

#include "standin/kernel.h"

namespace standin {

struct ClockTicks {
    std::uint64_t normalMicroseconds = 0;  // 0: no tick, timers fire at their due time
    std::uint64_t finestMicroseconds = 0;
    bool fixed = false;
};

// The running system's ticks, from now on; the current tick returns to the normal one and no
// driver's request stands.
void ConfigureClockTicks(ClockTicks ticks);
// The tick timers fire on now, microseconds; 0 when there is none.
std::uint64_t ClockTickMicroseconds();
// The same in the platform's 100-nanosecond units, as ExSetTimerResolution answers it.
ULONG ClockIncrement();

// ExSetTimerResolution's rule, in the platform's 100-nanosecond units: with `set`, the drivers'
// request becomes `desired`, granted no finer than the finest tick and no coarser than the
// normal one; without it, the request is let go and the tick returns to normal. Returns the
// increment in force afterwards (the desired one on a system without a tick).
ULONG SetClockResolution(ULONG desired, bool set);

}  // namespace standin
