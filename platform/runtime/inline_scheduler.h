// Completes on the calling thread: the dispatch routine sleeps out the delay and completes the
// request before it returns, as a synchronous driver does.
// Runs on: the submitter's thread, at its IRQL.
#pragma once

#include <chrono>

#include "platform/runtime/completion_scheduler.h"

namespace standin {

class InlineScheduler final : public CompletionScheduler {
public:
    // Telling time by its own real clock, or by another scheduler's (the clock of a world that
    // wants some things done at once and still one time for all).
    InlineScheduler() = default;
    explicit InlineScheduler(const CompletionScheduler &clock) : clock_(&clock) {}

    Time Now() const override;
    bool Defers() const override { return false; }
    void Schedule(Duration delay, Completion completion) override;

private:
    const CompletionScheduler *clock_ = nullptr;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace standin
