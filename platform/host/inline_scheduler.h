// Completes on the calling thread: the dispatch routine sleeps out the delay and completes the
// request before it returns, as a synchronous driver does.
#pragma once

#include <chrono>

#include "platform/host/completion_scheduler.h"

namespace standin {

class InlineScheduler final : public CompletionScheduler {
public:
    Time Now() const override;
    bool Defers() const override { return false; }
    void Schedule(Duration delay, Completion completion) override;

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace standin
