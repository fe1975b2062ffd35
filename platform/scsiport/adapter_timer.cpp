#include "platform/scsiport/adapter_timer.h"

namespace standin {

void AdapterTimer::Request(PHW_TIMER routine, ULONG microseconds, uint64_t now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    routine_ = microseconds == 0 ? nullptr : routine;
    due_ = now + microseconds;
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
    routine_ = nullptr;
    return routine;
}

bool AdapterTimer::Armed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return routine_ != nullptr;
}

}  // namespace standin
