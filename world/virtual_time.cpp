#include "world/virtual_time.h"

#include <chrono>

#include "platform/kernel/model.h"

namespace sim {

bool VirtualTime::Completions::Defers() const { return standin::OnWorkerFiber(); }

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
        standin::RunWorkerFibers();
        return true;
    }
    return standin::RunWorkerFibers();
}

}  // namespace sim
