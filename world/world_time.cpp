#include "world/world_time.h"

#include <chrono>
#include <stdexcept>

#include "platform/kernel/model.h"

namespace sim {

bool WorldTime::VirtualCompletions::Defers() const { return standin::OnWorkerFiber(); }

void WorldTime::VirtualCompletions::Schedule(standin::Duration delay, Completion completion)
{
    if (!Defers()) {
        completion();
        return;
    }
    clock_.Schedule(delay, std::move(completion));
}

WorldTime::WorldTime(Timing timing, standin::PortProfile profile)
    : timing_(timing), port_(MakePort(std::move(profile)))
{
    switch (timing_) {
    case Timing::RealTime:
        break;
    case Timing::Virtual:
        port_->SetIdleHook([this](std::uint64_t until) { return StepVirtual(until); });
        // The companion's time-outs run on the same clock.
        standin::UseWaitClock(movedClock_.get());
        break;
    case Timing::HandDriven:
        port_->SetIdleHook([](std::uint64_t) { return standin::RunWorkItems() != 0; });
        break;
    }
}

// The clock first: the port driver is made on it.
std::unique_ptr<standin::PortDriver> WorldTime::MakePort(standin::PortProfile profile)
{
    if (timing_ == Timing::RealTime) {
        realTime_ = std::make_unique<standin::RealTimeScheduler>();
        return std::make_unique<standin::PortDriver>(*realTime_, std::move(profile));
    }
    movedClock_ = std::make_unique<standin::VirtualTimeScheduler>();
    virtualCompletions_ = std::make_unique<VirtualCompletions>(*movedClock_);
    return std::make_unique<standin::PortDriver>(*movedClock_, std::move(profile));
}

// The port driver goes last: what the schedulers still hold completes into its adapters'
// state.
WorldTime::~WorldTime()
{
    atOnce_.reset();
    shortWaits_.reset();
    if (realTime_) {
        realTime_->Stop();
        standin::WaitUntilWorkIdle();
    }
    if (timing_ == Timing::Virtual) {
        standin::UseWaitClock(nullptr);
    }
    port_.reset();
}

// One completion (or time-out) at a time: what it woke goes as far as it can, at that
// completion's time, before the clock moves on to the next.
bool WorldTime::StepVirtual(std::uint64_t untilMicroseconds)
{
    if (movedClock_->RunNextDue(std::chrono::microseconds(untilMicroseconds))) {
        standin::RunWorkerFibers();
        return true;
    }
    return standin::RunWorkerFibers();
}

standin::ClockedScheduler &WorldTime::Clock()
{
    if (realTime_) {
        return *realTime_;
    }
    return *movedClock_;
}

standin::CompletionScheduler &WorldTime::Completions(standin::usb::BusSpeed speed)
{
    if (timing_ == Timing::HandDriven) {
        throw std::logic_error("a hand-driven world runs no bus: its test moves the clock and "
                               "answers for the companion; choose real or virtual time for a "
                               "world that runs a bus");
    }
    standin::CompletionScheduler &base =
        timing_ == Timing::Virtual ? static_cast<standin::CompletionScheduler &>(*virtualCompletions_)
                                   : Clock();
    if (speed == standin::usb::BusSpeed::Instant) {
        atOnce_ = std::make_unique<standin::InlineScheduler>(base);
        return *atOnce_;
    }
    if (timing_ == Timing::RealTime) {
        shortWaits_ = std::make_unique<standin::ShortWaitScheduler>(*realTime_);
        return *shortWaits_;
    }
    return base;
}

}  // namespace sim
