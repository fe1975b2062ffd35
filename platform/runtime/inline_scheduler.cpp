/*
 * Sleeps out a positive delay on the calling thread, then runs the completion there; a zero or
 * negative delay skips the sleep.
 */
#include "platform/runtime/inline_scheduler.h"

#include <thread>

namespace standin {

Time InlineScheduler::Now() const
{
    return clock_ != nullptr ? clock_->Now() : std::chrono::steady_clock::now() - start_;
}

void InlineScheduler::Schedule(Duration delay, Completion completion)
{
    if (delay > Duration::zero()) {
        std::this_thread::sleep_for(delay);
    }
    completion();
}

}  // namespace standin
