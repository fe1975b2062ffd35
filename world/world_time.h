// How time passes in a world, chosen once for the whole of it: from that one choice follow the
// world's one clock (a real-time scheduler, or a virtual-time one moved by hand), the port driver
// model on that clock, how the kernel model runs work items (the kernel session is made with the
// same timing), what completes a USB transfer (the scheduler chain) and which clock a kernel
// wait's time-out counts on. The simulator's world, the export's, the benchmarks', the fuzzers'
// and the tests' all take them from here.
//
// Real time: the system worker threads run work items at PASSIVE_LEVEL; the real-time
// scheduler's thread runs the port driver's timers and I/O timer at DISPATCH_LEVEL and the bus
// completions (a short one on the submitter's thread: a worker thread's at its next wait).
// Virtual time: one thread, the one that waits for an SRB, moves the clock; on the way to each
// timer of the port driver, the idle hook runs each completion due by then, at its own due time,
// then the kernel's worker fibers that can go on, each until it finishes its work item or waits.
// A wait's time-out counts on the same clock.
// Hand-driven: the test moves the clock and runs the queued work items on its own thread; a wait
// of the port driver for an SRB runs them too. No bus runs in such a world.
// Runs on: made and ended on the driving thread, at PASSIVE_LEVEL; its idle hook runs on the
// thread that moves the clock.
#pragma once

#include <memory>

#include "platform/kernel/session.h"
#include "platform/runtime/completion_scheduler.h"
#include "platform/runtime/inline_scheduler.h"
#include "platform/runtime/real_time_scheduler.h"
#include "platform/runtime/short_wait_scheduler.h"
#include "platform/runtime/timing.h"
#include "platform/runtime/virtual_time_scheduler.h"
#include "platform/scsiport/port_driver.h"
#include "platform/usb/bus_timing.h"

namespace sim {

using standin::Timing;

class WorldTime {
public:
    // The world's clock and the port driver on it, in a kernel session made with the same
    // timing. In virtual time also the wait clock; the port's idle hook runs this object.
    WorldTime(Timing timing, standin::PortProfile profile);
    // Runs what the real-time scheduler still holds, so that no request stays pending, lets the
    // worker threads finish, takes the wait clock back, and then lets the port driver go.
    ~WorldTime();
    WorldTime(const WorldTime &) = delete;
    WorldTime &operator=(const WorldTime &) = delete;

    Timing Mode() const { return timing_; }
    standin::PortDriver &Port() { return *port_; }
    // What completes the transfers of a bus of this speed: at once on the submitting thread on
    // the instant bus, unless something holds them; on the world's clock on a timed one, in
    // real time a transfer that ends within a first poll on the thread that submits it. Throws
    // std::logic_error in a hand-driven world.
    standin::CompletionScheduler &Completions(standin::usb::BusSpeed speed);
    // The world's clock alone, for actions scripted at a time.
    standin::ClockedScheduler &Clock();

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

    std::unique_ptr<standin::PortDriver> MakePort(standin::PortProfile profile);
    // The port driver's idle hook in virtual time: true when anything ran.
    bool StepVirtual(std::uint64_t untilMicroseconds);

    const Timing timing_;
    // The one clock: real time's, or the one moved by hand (virtual and hand-driven time).
    std::unique_ptr<standin::RealTimeScheduler> realTime_;
    std::unique_ptr<standin::VirtualTimeScheduler> movedClock_;
    std::unique_ptr<VirtualCompletions> virtualCompletions_;
    std::unique_ptr<standin::PortDriver> port_;
    std::unique_ptr<standin::InlineScheduler> atOnce_;          // the instant bus's
    std::unique_ptr<standin::ShortWaitScheduler> shortWaits_;  // a timed bus's, in real time
};

}  // namespace sim
