/*
 * Keeps a requested timer apart from the armed one, both under one mutex: Request only records,
 * TakeEffect turns the last record into the armed timer, and TakeDue hands its routine out once.
 */
#include "platform/scsiport/adapter_timer.h"

#include "platform/runtime/clock_tick.h"
#include "platform/scsiport/port_profile.h"

namespace standin {

void AdapterTimer::Request(PHW_TIMER routine, ULONG microseconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    asked_ = Asked{routine, microseconds};
}

bool AdapterTimer::TakeEffect(uint64_t now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!asked_) {
        return false;
    }
    // A null routine is what Due, TakeDue and Armed read as not armed, so due_ no longer matters
    // after a cancel.
    routine_ = asked_->microseconds == 0 ? nullptr : asked_->routine;
    due_ = TimerExpiry(now, asked_->microseconds, ClockTickMicroseconds());
    asked_.reset();
    return true;
}

bool AdapterTimer::Due(uint64_t &when) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (routine_ == nullptr) {
        return false;
    }
    when = due_;
    return true;
}

PHW_TIMER AdapterTimer::TakeDue(uint64_t now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (routine_ == nullptr || due_ > now) {
        return nullptr;
    }
    PHW_TIMER routine = routine_;
    // Disarmed before it is returned, so one arming fires once.
    routine_ = nullptr;
    return routine;
}

bool AdapterTimer::Armed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return routine_ != nullptr;
}

}  // namespace standin
