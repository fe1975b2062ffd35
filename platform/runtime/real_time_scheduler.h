// Completes on its own thread once each delay has passed on the real clock: the simulator's and
// the concurrency tests' way to run the USB bus and the record-level companions.
// Runs on: its own thread runs each completion, at PASSIVE_LEVEL; Schedule is called from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/runtime/completion_scheduler.h"
#include "platform/runtime/timed_queue.h"

namespace standin {

class RealTimeScheduler final : public CompletionScheduler {
public:
    RealTimeScheduler();
    // Runs every completion still waiting at once, so that no request stays pending, then
    // stops the thread.
    ~RealTimeScheduler() override;
    RealTimeScheduler(const RealTimeScheduler &) = delete;
    RealTimeScheduler &operator=(const RealTimeScheduler &) = delete;

    Time Now() const override;
    bool Defers() const override { return true; }
    void Schedule(Duration delay, Completion completion) override;

private:
    void Run();

    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::mutex mutex_;
    std::condition_variable changed_;
    TimedQueue queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace standin
