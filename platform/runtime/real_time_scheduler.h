// The clocked scheduler on the host's steady clock, with a thread of its own that runs each
// completion once its delay has passed: the simulator's, the export's and the concurrency tests'
// way to run the USB bus, the record-level companions and the port driver model's timers. The
// world's one clock and one timer thread in real time.
// Runs on: its own thread runs each completion and the ticker, at PASSIVE_LEVEL (the ticker
// raises its own); Schedule, SetTicker and WakeTicker are called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "platform/runtime/clocked_scheduler.h"

namespace standin {

class RealTimeScheduler final : public ClockedScheduler {
public:
    // Beside the completions, a routine that keeps timers of its own on this clock (the port
    // driver model's): it runs what is due by `now` and returns when it must run next.
    using Ticker = std::function<Time(Time now)>;

    RealTimeScheduler();
    // Stop, if that has not been done.
    ~RealTimeScheduler() override;
    RealTimeScheduler(const RealTimeScheduler &) = delete;
    RealTimeScheduler &operator=(const RealTimeScheduler &) = delete;

    Time Now() const override;
    // Once stopped, a completion runs at once on the calling thread: nothing would run it
    // later (a worker's held completion handed over as its work item ends at teardown).
    void Schedule(Duration delay, Completion completion) override;
    // Runs every completion still waiting at once, so that no request stays pending, then
    // stops the thread; the ticker runs no more. The clock still tells time.
    void Stop();

    // The ticker runs on this thread when WakeTicker is called and when the time it last
    // returned comes. A null one removes it, once a run in progress has ended (so not from
    // inside the ticker).
    void SetTicker(Ticker ticker);
    void WakeTicker();

private:
    Time NowLocked() const override { return Now(); }
    void Run();
    // With the lock held: true when the ticker ran.
    bool RunTicker(std::unique_lock<std::mutex> &lock, Time now);

    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::condition_variable changed_;
    bool stopping_ = false;
    bool stopped_ = false;  // the thread has run its last completion
    Ticker ticker_;
    Time tickerAt_ = Time::max();
    bool tickerWoken_ = false;
    bool tickerRunning_ = false;
    std::thread thread_;
};

}  // namespace standin
