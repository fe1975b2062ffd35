#include "platform/runtime/short_wait_scheduler.h"

#include <thread>
#include <utility>

#include "platform/runtime/timer_slack.h"

namespace standin {

void ShortWaitScheduler::Schedule(Duration delay, Completion completion)
{
    if (delay > kLongestWait) {
        later_.Schedule(delay, std::move(completion));
        return;
    }
    // The sleeping thread keeps real time now, as the scheduler's own thread does.
    thread_local bool fineSlack = false;
    if (!fineSlack) {
        UseFineTimerSlack();
        fineSlack = true;
    }
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + delay);
    completion();
}

}  // namespace standin
