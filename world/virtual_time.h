// The hand-driven world: the port driver's manual clock is the one clock, and the thread that
// waits for an SRB moves it (classdriver::PortTime, PortAdapter::WaitFor). Everything runs on
// that thread: each time it looks for something to do, Step runs what is due, the companion's
// completions once the port's clock has reached them, at their own due times, and the kernel's
// worker fibers, each until it finishes its work item or waits for the companion. A long run
// thus takes the time the link model says, in far less real time, and the same every time.
#pragma once

#include "platform/runtime/virtual_time_scheduler.h"
#include "platform/scsiport/port_driver.h"

namespace sim {

class VirtualTime {
public:
    // The kernel session must run its work items on fibers (standin::WorkMode::Fibers).
    explicit VirtualTime(standin::PortDriver &port);

    // For the companion. A request made outside every work item (the driver's start-up
    // requests) completes at once: nothing could move time for it while it waits.
    standin::CompletionScheduler &Scheduler() { return completions_; }
    // The clock alone, for actions scripted at a time.
    standin::CompletionScheduler &Clock() { return clock_; }

    // The port driver's idle hook: true when anything ran.
    bool Step();

private:
    class Completions final : public standin::CompletionScheduler {
    public:
        explicit Completions(VirtualTime &owner) : owner_(owner) {}
        standin::Time Now() const override { return owner_.clock_.Now(); }
        bool Defers() const override;
        void Schedule(standin::Duration delay, Completion completion) override;

    private:
        VirtualTime &owner_;
    };

    standin::PortDriver &port_;
    standin::VirtualTimeScheduler clock_;
    Completions completions_{*this};
};

}  // namespace sim
