// Completes on demand, on a clock that only moves when the test or the simulator advances it:
// each completion runs on the advancing thread once virtual time reaches its due time, so that
// timing-dependent behaviour is deterministic.
// Runs on: the thread that advances it runs each completion, at that thread's IRQL (in the
// simulator the driving thread, at PASSIVE_LEVEL).
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include "platform/runtime/completion_scheduler.h"
#include "platform/runtime/timed_queue.h"

namespace standin {

class VirtualTimeScheduler final : public CompletionScheduler {
public:
    Time Now() const override;
    bool Defers() const override { return true; }
    void Schedule(Duration delay, Completion completion) override;

    // Moves the clock forward, running each completion that falls due on the way at its own
    // due time, those scheduled meanwhile included. Returns how many ran.
    std::size_t AdvanceTo(Time until);
    std::size_t AdvanceBy(Duration step);
    // Runs the earliest completion due by `until`, at its due time, and returns true; with none
    // due, moves the clock to `until` and returns false. A driver of the clock that must let
    // each completion's effects settle before the next takes them one at a time.
    bool RunNextDue(Time until);
    // When the next completion falls due, so that a virtual-time driver can jump there.
    std::optional<Time> NextDue() const;
    std::size_t Waiting() const;

private:
    mutable std::mutex mutex_;
    Time now_{0};
    TimedQueue queue_;
};

}  // namespace standin
