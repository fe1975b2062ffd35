// The clocked scheduler whose clock moves only when it is moved: by the simulator or the export
// in virtual time, or by a test by hand. Each completion runs on the thread that moves the clock
// once the clock reaches its due time, and runs at that time, so that timing-dependent behaviour
// is deterministic. The port driver model's clock in a virtual-time or hand-driven world.
// Runs on: the thread that moves it runs each completion, at that thread's IRQL (in the
// simulator the driving thread, at PASSIVE_LEVEL).
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/runtime/clocked_scheduler.h"

namespace standin {

class VirtualTimeScheduler final : public ClockedScheduler {
public:
    Time Now() const override;

    // Moves the clock forward, running each completion that falls due on the way at its own
    // due time, those scheduled meanwhile included. Returns how many ran.
    std::size_t AdvanceTo(Time until);
    std::size_t AdvanceBy(Duration step);
    // Runs the earliest completion due by `until`, at its due time, and returns true; with none
    // due, moves the clock to `until` and returns false. A driver of the clock that must let
    // each completion's effects settle before the next takes them one at a time.
    bool RunNextDue(Time until);

private:
    Time NowLocked() const override { return Now(); }
    // Moved with the lock held; read without it, since the port driver and the bus read the
    // clock at every step.
    void MoveTo(Time time);

    std::atomic<Time::rep> now_{0};
};

}  // namespace standin
