// Completes what is due within one first poll (2 ms) on the thread that asks, sleeping until its
// time, and hands anything later to another scheduler. On a timed USB bus the submitter of a
// transfer waits for it: its command block wrapper ends microseconds later, a 64 KiB high-speed
// data stage about 1.2 ms later. Sleeping that out on the submitter's own thread saves the two
// hand-overs per transfer (to the scheduler's thread, and back when it completes) that a busy
// host makes slow. A longer transfer stays with the other scheduler, so that one cut short
// (unplugged, its pipe aborted) ends for its submitter when it is cut, not when it would have
// ended.
// Runs on: a short completion on the submitter's thread, at its IRQL; a later one on the real-time
// scheduler's thread.
#pragma once

#include <chrono>

#include "platform/runtime/completion_scheduler.h"

namespace standin {

class ShortWaitScheduler final : public CompletionScheduler {
public:
    static constexpr Duration kLongestWait = std::chrono::microseconds(2000);

    // Later completions go to `later`, a real-time scheduler whose clock this one tells time by.
    explicit ShortWaitScheduler(CompletionScheduler &later) : later_(later) {}

    Time Now() const override { return later_.Now(); }
    // Whoever schedules marks its request pending first, since a long wait is deferred; a
    // short one then completes the pending request before Schedule returns, as a completion on
    // another processor may.
    bool Defers() const override { return true; }
    void Schedule(Duration delay, Completion completion) override;

private:
    CompletionScheduler &later_;
};

}  // namespace standin
