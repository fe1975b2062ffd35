// The port driver model: its clock, its timer thread and its adapters.
#include "platform/scsiport/port_driver.h"

#include <algorithm>
#include <stdexcept>

#include "platform/runtime/clock_tick.h"
#include "platform/runtime/timer_slack.h"

namespace standin {
namespace {

// The timer thread's longest sleep: a request handed over while it sleeps may time out before
// what it waits for.
constexpr auto kTimeoutScan = std::chrono::milliseconds(50);

}  // namespace

PortDriver::PortDriver(ClockMode mode, PortProfile profile)
    : mode_(mode), profile_(std::move(profile)), start_(std::chrono::steady_clock::now())
{
    if (current_ != nullptr) {
        throw std::logic_error("only one port driver model may exist at a time");
    }
    current_ = this;
    ConfigureClockTicks({profile_.tickMicroseconds, profile_.finestTickMicroseconds,
                         profile_.tickFixed});
    if (mode_ == ClockMode::RealTime) {
        timerThread_ = std::thread([this] { TimerThread(); });
    }
}

PortDriver::~PortDriver()
{
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        stopping_ = true;
    }
    timerCv_.notify_all();
    if (timerThread_.joinable()) {
        timerThread_.join();
    }
    ConfigureClockTicks({});
    current_ = nullptr;
}

uint64_t PortDriver::TickMicroseconds() const { return ClockTickMicroseconds(); }

uint64_t PortDriver::Now() const
{
    if (mode_ == ClockMode::Manual) {
        return manualNow_.load();
    }
    auto elapsed = std::chrono::steady_clock::now() - start_;
    return std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
}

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
    if (mode_ != ClockMode::Manual) {
        throw std::logic_error("the clock of a real-time port driver cannot be advanced by hand");
    }
    uint64_t target = manualNow_.load() + microseconds;
    uint64_t due = 0;
    while (NextDue(due) && due <= target) {
        manualNow_ = std::max(manualNow_.load(), due);
        // What the world behind the adapter has due by now happens before the timer runs, as
        // it would in real time: a completion is not left for a later poll to find.
        while (RunIdleHook()) {
        }
        RunDue(manualNow_);
    }
    manualNow_ = target;
    RunDue(target);
}

void PortDriver::RunDue(uint64_t now)
{
    for (PortAdapter *adapter : Adapters()) {
        adapter->FireTimer(now);
        adapter->RunIoTimer(now);
    }
}

// Taking the timer thread's lock first, the wake-up cannot fall between its look at what is
// due and its sleep, where it would be lost until the next time-out scan.
void PortDriver::Wake()
{
    { std::lock_guard<std::mutex> lock(timerMutex_); }
    timerCv_.notify_all();
}

void PortDriver::TimerThread()
{
    UseFineTimerSlack();
    std::unique_lock<std::mutex> lock(timerMutex_);
    while (!stopping_) {
        uint64_t due = 0;
        auto wakeAt = std::chrono::steady_clock::now() + kTimeoutScan;
        if (NextDue(due)) {
            wakeAt = std::min(wakeAt, start_ + std::chrono::microseconds(due));
        }
        timerCv_.wait_until(lock, wakeAt);
        if (stopping_) {
            break;
        }
        lock.unlock();
        RunDue(Now());
        lock.lock();
    }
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
