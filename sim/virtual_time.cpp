#include "sim/virtual_time.h"

#include <chrono>

#include "platform/kernel/model.h"

namespace sim {

bool VirtualTime::Completions::Defers() const
{
    return std::this_thread::get_id() != owner_.driver_;
}

void VirtualTime::Completions::Schedule(standin::Duration delay, Completion completion)
{
    if (!Defers()) {
        completion();
        return;
    }
    owner_.clock_.Schedule(delay, std::move(completion));
}

VirtualTime::VirtualTime(standin::PortDriver &port) : port_(port) {}

// One completion (or time-out) at a time: what it woke goes as far as it can, at that
// completion's time, before the clock moves on to the next.
bool VirtualTime::Step()
{
    if (clock_.RunNextDue(std::chrono::microseconds(port_.Now()))) {
        runner_.Settle();
        return true;
    }
    if (runner_.Settle()) {
        return true;
    }
    if (!runner_.Busy() && !standin::QueuedWorkItems().empty()) {
        runner_.RunNext();
        return true;
    }
    return false;
}

}  // namespace sim
