// The port driver model: its timers on the world's clock, and its adapters.
#include "platform/scsiport/port_driver.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "platform/runtime/clock_tick.h"

namespace standin {
namespace {

// The longest the real-time clock's thread goes without looking: a request handed over
// meanwhile may time out before what it waits for.
constexpr Duration kTimeoutScan = std::chrono::milliseconds(50);

uint64_t MicrosecondsOf(Time time)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(time).count();
}

}  // namespace

PortDriver::PortDriver(RealTimeScheduler &clock, PortProfile profile)
    : PortDriver(clock, &clock, nullptr, std::move(profile))
{
}

PortDriver::PortDriver(VirtualTimeScheduler &clock, PortProfile profile)
    : PortDriver(clock, nullptr, &clock, std::move(profile))
{
}

PortDriver::PortDriver(ClockedScheduler &clock, RealTimeScheduler *realClock,
                       VirtualTimeScheduler *handClock, PortProfile profile)
    : clock_(clock), realClock_(realClock), handClock_(handClock), profile_(std::move(profile))
{
    if (current_ != nullptr) {
        throw std::logic_error("only one port driver model may exist at a time");
    }
    current_ = this;
    ConfigureClockTicks({profile_.tickMicroseconds, profile_.finestTickMicroseconds,
                         profile_.tickFixed});
    if (realClock_ != nullptr) {
        realClock_->SetTicker([this](Time now) { return Tick(now); });
    }
}

PortDriver::~PortDriver()
{
    if (realClock_ != nullptr) {
        realClock_->SetTicker(nullptr);
    }
    ConfigureClockTicks({});
    current_ = nullptr;
}

uint64_t PortDriver::TickMicroseconds() const { return ClockTickMicroseconds(); }

uint64_t PortDriver::Now() const { return MicrosecondsOf(clock_.Now()); }

bool PortDriver::NextDue(uint64_t &when) const
{
    bool any = false;
    for (PortAdapter *adapter : Adapters()) {
        uint64_t due = 0;
        if (adapter->Due(due) && (!any || due < when)) {
            when = due;
            any = true;
        }
    }
    return any;
}

void PortDriver::Advance(uint64_t microseconds)
{
    if (handClock_ == nullptr) {
        throw std::logic_error("the clock of a real-time port driver cannot be advanced by hand");
    }
    uint64_t target = Now() + microseconds;
    uint64_t due = 0;
    while (NextDue(due) && due <= target) {
        CatchUp(std::max(Now(), due));
        RunDue(Now());
    }
    // At the last timer's own time, what its routine set off is left for the next look for work.
    if (target > Now()) {
        CatchUp(target);
    }
    RunDue(target);
}

// What the world behind the adapter has due by then happens before the timer runs, as it
// would in real time: a completion is not left for a later poll to find.
void PortDriver::CatchUp(uint64_t until)
{
    while (RunIdleHook(until)) {
    }
    handClock_->AdvanceTo(std::chrono::microseconds(until));
}

void PortDriver::RunDue(uint64_t now)
{
    for (PortAdapter *adapter : Adapters()) {
        adapter->FireTimer(now);
        adapter->RunIoTimer(now);
    }
}

// In real time a timer armed, or a request waiting to go again, can be due before the clock's
// thread would next look.
void PortDriver::Wake()
{
    if (realClock_ != nullptr) {
        realClock_->WakeTicker();
    }
}

Time PortDriver::Tick(Time now)
{
    RunDue(MicrosecondsOf(now));
    Time next = clock_.Now() + kTimeoutScan;
    uint64_t due = 0;
    if (NextDue(due)) {
        next = std::min(next, Time(std::chrono::microseconds(due)));
    }
    return next;
}

PortAdapter &PortDriver::AddAdapter(const HW_INITIALIZATION_DATA &hw)
{
    auto adapter = std::make_unique<PortAdapter>(*this, hw);
    std::lock_guard<std::mutex> lock(adaptersMutex_);
    adapters_.push_back(std::move(adapter));
    return *adapters_.back();
}

std::vector<PortAdapter *> PortDriver::Adapters() const
{
    std::lock_guard<std::mutex> lock(adaptersMutex_);
    std::vector<PortAdapter *> list;
    for (const auto &adapter : adapters_) {
        list.push_back(adapter.get());
    }
    return list;
}

PortAdapter *PortDriver::AdapterOf(PVOID extension) const
{
    std::lock_guard<std::mutex> lock(adaptersMutex_);
    for (const auto &adapter : adapters_) {
        if (adapter->Extension() == extension) {
            return adapter.get();
        }
    }
    return nullptr;
}

void PortDriver::RemoveAdapter(PortAdapter *adapter)
{
    std::lock_guard<std::mutex> lock(adaptersMutex_);
    adapters_.erase(std::remove_if(adapters_.begin(), adapters_.end(),
                                   [&](const auto &a) { return a.get() == adapter; }),
                    adapters_.end());
}

}  // namespace standin
