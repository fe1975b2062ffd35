// How time passes in a world, chosen once for the whole of it: from that one choice follow how
// the kernel model runs work items, how the port driver model's clock moves, what completes a
// USB transfer (the scheduler chain) and which clock a kernel wait's time-out counts on. The
// simulator's world, the export's and the class-driver tests' all take them from here.
//
// Real time: the system worker threads run work items at PASSIVE_LEVEL; the port driver's timer
// thread runs its timers and I/O timer at DISPATCH_LEVEL; the real-time scheduler's thread runs
// bus completions (a short one on the submitter's thread, which sleeps until then).
// Virtual time: one thread, the one that waits for an SRB, moves the port driver's hand-driven
// clock; each time it looks for work, the idle hook runs the earliest completion due by that
// clock, at its own due time, then the kernel's worker fibers that can go on, each until it
// finishes its work item or waits. A wait's time-out counts on the same virtual clock.
// Hand-driven: the test moves the port driver's clock and runs the queued work items on its own
// thread; a wait of the port driver for an SRB runs them too. No bus runs in such a world.
#pragma once

#include <memory>

#include "platform/runtime/completion_scheduler.h"
#include "platform/runtime/inline_scheduler.h"
#include "platform/runtime/real_time_scheduler.h"
#include "platform/runtime/short_wait_scheduler.h"
#include "platform/runtime/virtual_time_scheduler.h"
#include "platform/kernel/session.h"
#include "platform/scsiport/port_driver.h"
#include "platform/usb/bus_timing.h"

namespace sim {

enum class Timing { RealTime, Virtual, HandDriven };

// What the kernel session and the port driver of a world with this timing are made with.
standin::WorkMode WorkModeOf(Timing timing);
standin::ClockMode ClockModeOf(Timing timing);

class WorldTime {
public:
    // The port driver must have been made with ClockModeOf(timing), in a kernel session with
    // WorkModeOf(timing). Sets its idle hook, and in virtual time the wait clock; in virtual
    // time that hook runs this object, so the port driver waits for nothing once it is gone.
    WorldTime(Timing timing, standin::PortDriver &port);
    // Runs what the schedulers still hold, so that no request stays pending, lets the worker
    // threads finish, and takes the wait clock back.
    ~WorldTime();
    WorldTime(const WorldTime &) = delete;
    WorldTime &operator=(const WorldTime &) = delete;

    Timing Mode() const { return timing_; }
    // What completes the transfers of a bus of this speed: at once on the submitting thread on
    // the instant bus, unless something holds them; on the world's clock on a timed one, in
    // real time a transfer that ends within a first poll on the thread that submits it. Throws
    // std::logic_error in a hand-driven world.
    standin::CompletionScheduler &Completions(standin::usb::BusSpeed speed);
    // The world's clock alone, for actions scripted at a time.
    standin::CompletionScheduler &Clock();

private:
    // Virtual time: a request made outside every work item (the driver's start-up requests)
    // completes at once, since nothing could move time for it while it waits.
    class VirtualCompletions final : public standin::CompletionScheduler {
    public:
        explicit VirtualCompletions(standin::VirtualTimeScheduler &clock) : clock_(clock) {}
        standin::Time Now() const override { return clock_.Now(); }
        bool Defers() const override;
        void Schedule(standin::Duration delay, Completion completion) override;

    private:
        standin::VirtualTimeScheduler &clock_;
    };

    // The port driver's idle hook in virtual time: true when anything ran.
    bool StepVirtual();
    standin::RealTimeScheduler &RealTime();

    const Timing timing_;
    standin::PortDriver &port_;
    standin::VirtualTimeScheduler virtualClock_;
    VirtualCompletions virtualCompletions_{virtualClock_};
    std::unique_ptr<standin::RealTimeScheduler> realTime_;
    std::unique_ptr<standin::InlineScheduler> atOnce_;          // the instant bus's
    std::unique_ptr<standin::ShortWaitScheduler> shortWaits_;  // a timed bus's, in real time
};

}  // namespace sim
