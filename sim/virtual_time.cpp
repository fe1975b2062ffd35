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
    owner_.clock_.Schedule(delay, [this, completion = std::move(completion)] {
        completion();
        ++owner_.completionsRun_;
    });
}

VirtualTime::VirtualTime(standin::PortDriver &port) : port_(port) {}

bool VirtualTime::Step()
{
    std::size_t before = completionsRun_;
    clock_.AdvanceTo(std::chrono::microseconds(port_.Now()));
    if (completionsRun_ != before) {
        // The completion woke the work item that waited for it: it finishes before time moves.
        runner_.WaitIdle();
        return true;
    }
    if (!runner_.Busy() && !standin::QueuedWorkItems().empty()) {
        runner_.RunNext();
        return true;
    }
    return false;
}

}  // namespace sim
