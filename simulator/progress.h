// A progress bar on standard error, drawn only when that is a terminal and only once a run has
// taken more than a second, so that short runs and pipes stay clean.
// Runs on: the simulator's main thread, between the workload's requests; no IRQL: outside the
// kernel model.
#pragma once

#include <chrono>
#include <string>

namespace sim {

class ProgressBar {
public:
    explicit ProgressBar(bool wanted);
    ~ProgressBar();
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;

    void Update(double fraction, const std::string &phase);
    // Clears the bar, if it was drawn.
    void Finish();

private:
    using Clock = std::chrono::steady_clock;

    bool enabled_;
    bool drawn_ = false;
    Clock::time_point start_ = Clock::now();
    Clock::time_point lastDrawn_{};
};

}  // namespace sim
