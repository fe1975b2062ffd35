// The port driver's I/O timer: it ticks once a second of the port's clock, on the first clock
// tick at or after each whole second. Time-outs, the hold after a bus reset and the retries of
// busy requests are all counted in its ticks, numbered from 1 at the first second.
// Runs on: the thread that runs the port driver's timers (the real-time scheduler's, or the one
// that moves the hand-driven clock), at DISPATCH_LEVEL.
#pragma once

#include <cstdint>

#include "platform/scsiport/port_profile.h"

namespace standin {

class IoTimer {
public:
    static constexpr uint64_t kPeriodMicroseconds = 1'000'000;

    explicit IoTimer(uint64_t clockTickMicroseconds) : clockTick_(clockTickMicroseconds) {}

    // The clock time tick `tick` fires at.
    uint64_t TimeOf(uint64_t tick) const
    {
        return OnClockTick(tick * kPeriodMicroseconds, clockTick_);
    }
    // The first tick that fires after `now`.
    uint64_t Next(uint64_t now) const
    {
        uint64_t tick = now / kPeriodMicroseconds;
        return tick != 0 && TimeOf(tick) > now ? tick : tick + 1;
    }

private:
    uint64_t clockTick_;
};

}  // namespace standin
