/*
 * Steps an atomic clock from one due completion to the next, AdvanceBy and AdvanceTo both resting
 * on RunNextDue.
 */
#include "platform/runtime/virtual_time_scheduler.h"

#include <algorithm>

namespace standin {

Time VirtualTimeScheduler::Now() const { return Time(now_.load()); }

// Never moves back: a completion due at 5 runs at 10 if the clock already reads 10.
void VirtualTimeScheduler::MoveTo(Time time) { now_.store(std::max(Now(), time).count()); }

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
        MoveTo(until);
        return false;
    }
    MoveTo(due->first);
    // Unlocked first, so the completion can schedule another.
    lock.unlock();
    due->second();
    return true;
}

std::size_t VirtualTimeScheduler::AdvanceBy(Duration step) { return AdvanceTo(Now() + step); }

}  // namespace standin
