#include "platform/runtime/short_wait_scheduler.h"

#include <thread>
#include <utility>

#include "platform/runtime/held_completions.h"
#include "platform/runtime/irql.h"
#include "platform/runtime/timer_slack.h"

namespace standin {

void ShortWaitScheduler::Schedule(Duration delay, Completion completion)
{
    if (delay > kLongestWait || CurrentIrql() != PASSIVE_LEVEL) {
        later_.Schedule(delay, std::move(completion));
        return;
    }
    auto due = std::chrono::steady_clock::now() + delay;
    if (HoldsCompletions()) {
        Hold(due, std::move(completion), later_);
        return;
    }
    // The sleeping thread keeps real time now, as the scheduler's own thread does.
    UseFineTimerSlack();
    std::this_thread::sleep_until(due);
    completion();
}

}  // namespace standin
