#include "platform/runtime/clock_tick.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace standin {
namespace {

constexpr std::uint64_t kUnitsPerMicrosecond = 10;  // the platform counts in 100 ns

struct SystemClock {
    std::mutex mutex;  // orders the changes; readers take only the atomic
    ClockTicks ticks;
    std::atomic<std::uint64_t> current{0};
};

SystemClock &TheClock()
{
    static SystemClock clock;
    return clock;
}

}  // namespace

void ConfigureClockTicks(ClockTicks ticks)
{
    SystemClock &clock = TheClock();
    std::lock_guard<std::mutex> lock(clock.mutex);
    ticks.finestMicroseconds = std::min(ticks.finestMicroseconds, ticks.normalMicroseconds);
    clock.ticks = ticks;
    clock.current.store(ticks.normalMicroseconds);
}

std::uint64_t ClockTickMicroseconds() { return TheClock().current.load(); }

ULONG ClockIncrement() { return static_cast<ULONG>(ClockTickMicroseconds() * kUnitsPerMicrosecond); }

ULONG SetClockResolution(ULONG desired, bool set)
{
    SystemClock &clock = TheClock();
    std::lock_guard<std::mutex> lock(clock.mutex);
    const ClockTicks &ticks = clock.ticks;
    if (ticks.normalMicroseconds == 0) {
        return set ? desired : 0;
    }
    if (!ticks.fixed) {
        std::uint64_t asked = (desired + kUnitsPerMicrosecond - 1) / kUnitsPerMicrosecond;
        clock.current.store(set ? std::clamp(asked, ticks.finestMicroseconds,
                                             ticks.normalMicroseconds)
                                : ticks.normalMicroseconds);
    }
    return ClockIncrement();
}

}  // namespace standin
