#include "world/world_time.h"

#include <chrono>
#include <stdexcept>

#include "platform/kernel/model.h"

namespace sim {

standin::WorkMode WorkModeOf(Timing timing)
{
    switch (timing) {
    case Timing::RealTime: return standin::WorkMode::Threads;
    case Timing::Virtual: return standin::WorkMode::Fibers;
    case Timing::HandDriven: break;
    }
    return standin::WorkMode::Manual;
}

standin::ClockMode ClockModeOf(Timing timing)
{
    return timing == Timing::RealTime ? standin::ClockMode::RealTime : standin::ClockMode::Manual;
}

bool WorldTime::VirtualCompletions::Defers() const { return standin::OnWorkerFiber(); }

void WorldTime::VirtualCompletions::Schedule(standin::Duration delay, Completion completion)
{
    if (!Defers()) {
        completion();
        return;
    }
    clock_.Schedule(delay, std::move(completion));
}

WorldTime::WorldTime(Timing timing, standin::PortDriver &port) : timing_(timing), port_(port)
{
    switch (timing_) {
    case Timing::RealTime:
        break;
    case Timing::Virtual:
        port_.SetIdleHook([this] { return StepVirtual(); });
        // The companion's time-outs run on the same clock.
        standin::UseWaitClock(&virtualClock_);
        break;
    case Timing::HandDriven:
        port_.SetIdleHook([] { return standin::RunWorkItems() != 0; });
        break;
    }
}

WorldTime::~WorldTime()
{
    atOnce_.reset();
    shortWaits_.reset();
    if (realTime_) {
        realTime_.reset();
        standin::WaitUntilWorkIdle();
    }
    if (timing_ == Timing::Virtual) {
        standin::UseWaitClock(nullptr);
    }
}

// One completion (or time-out) at a time: what it woke goes as far as it can, at that
// completion's time, before the clock moves on to the next.
bool WorldTime::StepVirtual()
{
    if (virtualClock_.RunNextDue(std::chrono::microseconds(port_.Now()))) {
        standin::RunWorkerFibers();
        return true;
    }
    return standin::RunWorkerFibers();
}

standin::RealTimeScheduler &WorldTime::RealTime()
{
    if (!realTime_) {
        realTime_ = std::make_unique<standin::RealTimeScheduler>();
    }
    return *realTime_;
}

standin::CompletionScheduler &WorldTime::Clock()
{
    switch (timing_) {
    case Timing::RealTime: return RealTime();
    case Timing::Virtual: return virtualClock_;
    case Timing::HandDriven: break;
    }
    throw std::logic_error("a hand-driven world has no clock of its own: its test moves the port "
                           "driver's; choose real or virtual time for a world that runs a bus");
}

standin::CompletionScheduler &WorldTime::Completions(standin::usb::BusSpeed speed)
{
    standin::CompletionScheduler &clock = Clock();
    standin::CompletionScheduler &base =
        timing_ == Timing::Virtual ? static_cast<standin::CompletionScheduler &>(virtualCompletions_)
                                   : clock;
    if (speed == standin::usb::BusSpeed::Instant) {
        atOnce_ = std::make_unique<standin::InlineScheduler>(base);
        return *atOnce_;
    }
    if (timing_ == Timing::RealTime) {
        shortWaits_ = std::make_unique<standin::ShortWaitScheduler>(RealTime());
        return *shortWaits_;
    }
    return base;
}

}  // namespace sim
