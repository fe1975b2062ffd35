#include "classdriver/port_time.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace classdriver {
namespace {

// How often a real-time wait looks at its way out.
constexpr std::chrono::microseconds kCheckInterval{20000};
// With nothing due, manual time moves on by this much: the port driver's time-out check is
// what can still happen, and it runs whenever the clock moves.
constexpr std::uint64_t kIdleStepMicroseconds = 1000000;

}  // namespace

bool PortTime::WaitFor(const RequestSlot &slot, const GiveUp &giveUp)
{
    for (;;) {
        if (Manual() ? slot.Done() : slot.WaitDone(kCheckInterval)) {
            return true;
        }
        if (giveUp()) {
            return false;
        }
        if (Manual()) {
            Step(Now() + kIdleStepMicroseconds);
        }
    }
}

void PortTime::Sleep(std::uint64_t microseconds, const GiveUp &giveUp)
{
    std::uint64_t until = Now() + microseconds;
    while (Now() < until && !giveUp()) {
        if (Manual()) {
            Step(until);
        } else {
            auto left = std::chrono::microseconds(until - Now());
            std::this_thread::sleep_for(std::min(left, kCheckInterval));
        }
    }
}

void PortTime::Step(std::uint64_t limit)
{
    if (port_.RunIdleHook()) {
        return;
    }
    std::uint64_t due = limit;
    if (port_.NextDue(due)) {
        due = std::min(due, limit);
    }
    port_.Advance(due > Now() ? due - Now() : 0);
}

}  // namespace classdriver
