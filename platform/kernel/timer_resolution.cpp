// ExSetTimerResolution: a driver asks for a finer clock tick, so that its timers (the port
// driver's among them) fire closer to their due time, or lets its request go. The tick itself
// is the system's (platform/runtime/clock_tick.h); the platform allows the call at PASSIVE_LEVEL
// only.
// Runs on: the calling driver's thread (the find routine's), at PASSIVE_LEVEL, which is checked.
#include "platform/runtime/clock_tick.h"
#include "platform/runtime/irql.h"
#include "platform/runtime/verifier.h"

using namespace standin;

extern "C" ULONG NTAPI ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution)
{
    if (CurrentIrql() != PASSIVE_LEVEL) {
        Verifier::Report(Rule::TimerResolutionAtRaisedIrql,
                         "ExSetTimerResolution(" + std::to_string(DesiredTime) + ") at IRQL " +
                             std::to_string(CurrentIrql()));
        return ClockIncrement();
    }
    return SetClockResolution(DesiredTime, SetResolution != FALSE);
}
