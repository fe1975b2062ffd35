// Completes what is due within one first poll (2 ms) on the thread that submits it, and hands
// anything later to another scheduler. On a timed USB bus the submitter of a transfer waits for
// it: its command block wrapper ends microseconds later, a 64 KiB high-speed data stage about
// 1.2 ms later. Running it on the submitter's own thread saves the two hand-overs per transfer
// (to the scheduler's thread, and back when it completes) that a busy host makes slow. As a host
// controller does, Schedule returns at once: a thread that waits for what it submits (a work
// item's) holds the completion and runs it when it next waits, at its due time
// (held_completions.h), so that it may queue the next stage first; any other thread at
// PASSIVE_LEVEL sleeps it out before Schedule returns. A longer transfer, or one submitted at a
// raised level, where nothing may sleep, stays with the other scheduler, so that one cut short
// (unplugged, its pipe aborted) ends for its submitter when it is cut, not when it would have
// ended.
// Runs on: a short completion on the submitter's thread, at PASSIVE_LEVEL; the others on the
// real-time scheduler's thread.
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
    // Whoever schedules marks its request pending first, since most waits are deferred; a short
    // one on a thread that does not hold completions then completes the pending request before
    // Schedule returns, as a completion on another processor may.
    bool Defers() const override { return true; }
    void Schedule(Duration delay, Completion completion) override;

private:
    CompletionScheduler &later_;
};

}  // namespace standin
