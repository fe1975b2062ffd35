/*
 * Runs completions and one ticker on a single thread, which sleeps until the earlier of the next
 * completion and the ticker's time. mutex_ guards the queue and the flags, and whoever changes
 * them notifies changed_ so that the thread looks again. Due completions go before the ticker.
 * Stopping drains the queue and then sets stopped_, after which Schedule runs completions itself.
 */
#include "platform/runtime/real_time_scheduler.h"

#include <algorithm>

#include "platform/runtime/timer_slack.h"

namespace standin {

// thread_ is declared last, so every member Run uses is built before the thread starts.
RealTimeScheduler::RealTimeScheduler() : thread_([this] { Run(); }) {}

RealTimeScheduler::~RealTimeScheduler() { Stop(); }

void RealTimeScheduler::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

Time RealTimeScheduler::Now() const { return std::chrono::steady_clock::now() - start_; }

void RealTimeScheduler::Schedule(Duration delay, Completion completion)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopped_) {
            QueueLocked(delay, std::move(completion));
            changed_.notify_all();
            return;
        }
    }
    completion();
}

void RealTimeScheduler::SetTicker(Ticker ticker)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !tickerRunning_; });
    ticker_ = std::move(ticker);
    // A new ticker runs once without a WakeTicker call: its time is Time::max(), so only this flag
    // can start it.
    tickerWoken_ = ticker_ != nullptr;
    tickerAt_ = Time::max();
    lock.unlock();
    changed_.notify_all();
}

// A flag, not only a notification: a wake-up while the ticker runs is not lost.
void RealTimeScheduler::WakeTicker()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tickerWoken_ = true;
    }
    changed_.notify_all();
}

bool RealTimeScheduler::RunTicker(std::unique_lock<std::mutex> &lock, Time now)
{
    if (!ticker_ || (!tickerWoken_ && now < tickerAt_)) {
        return false;
    }
    tickerWoken_ = false;
    tickerRunning_ = true;
    lock.unlock();
    Time next = ticker_(Now());
    lock.lock();
    tickerRunning_ = false;
    tickerAt_ = next;
    changed_.notify_all();
    return true;
}

// Completions and the ticker run without the lock held, so that they may schedule further
// completions and wake the ticker.
void RealTimeScheduler::Run()
{
    UseFineTimerSlack();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        Time now = Now();
        // While stopping, Time::max() as the limit makes everything still queued count as due.
        if (std::optional<Due> due = PopDueLocked(stopping_ ? Time::max() : now)) {
            lock.unlock();
            due->second();
            lock.lock();
            continue;
        }
        if (stopping_) {
            // Set under the same lock that found the queue empty, so no completion can slip in and
            // be left behind.
            stopped_ = true;
            return;
        }
        if (RunTicker(lock, now)) {
            continue;
        }
        Time wakeAt = std::min(NextDueLocked().value_or(Time::max()),
                               ticker_ ? tickerAt_ : Time::max());
        if (wakeAt == Time::max()) {
            // No deadline: only a notification ends this wait, and adding Time::max() to start_
            // could overflow.
            changed_.wait(lock);
        } else {
            changed_.wait_until(lock, start_ + wakeAt);
        }
    }
}

}  // namespace standin
