#include "platform/runtime/real_time_scheduler.h"

#include <limits>

#include "platform/runtime/timer_slack.h"

namespace standin {

RealTimeScheduler::RealTimeScheduler() : thread_([this] { Run(); }) {}

RealTimeScheduler::~RealTimeScheduler()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

Time RealTimeScheduler::Now() const { return std::chrono::steady_clock::now() - start_; }

void RealTimeScheduler::Schedule(Duration delay, Completion completion)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.Push(Now() + delay, std::move(completion));
    }
    changed_.notify_all();
}

// Completions run without the lock held, so that they may schedule further completions.
void RealTimeScheduler::Run()
{
    UseFineTimerSlack();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        Time horizon = stopping_ ? Time::max() : Now();
        if (auto due = queue_.PopDue(horizon)) {
            lock.unlock();
            due->second();
            lock.lock();
            continue;
        }
        if (stopping_) {
            return;
        }
        if (auto next = queue_.NextDue()) {
            changed_.wait_until(lock, start_ + *next);
        } else {
            changed_.wait(lock);
        }
    }
}

}  // namespace standin
