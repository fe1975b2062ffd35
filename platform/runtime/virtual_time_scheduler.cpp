#include "platform/runtime/virtual_time_scheduler.h"

#include <algorithm>

namespace standin {

Time VirtualTimeScheduler::Now() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

std::size_t VirtualTimeScheduler::AdvanceTo(Time until)
{
    std::size_t ran = 0;
    while (RunNextDue(until)) {
        ++ran;
    }
    return ran;
}

bool VirtualTimeScheduler::RunNextDue(Time until)
{
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Due> due = PopDueLocked(until);
    if (!due) {
        now_ = std::max(now_, until);
        return false;
    }
    now_ = std::max(now_, due->first);
    lock.unlock();
    due->second();
    return true;
}

std::size_t VirtualTimeScheduler::AdvanceBy(Duration step) { return AdvanceTo(Now() + step); }

}  // namespace standin
