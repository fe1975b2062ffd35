// Runs the kernel model's queued work items, one at a time, on a thread of its own, for the
// hand-driven world: a work item may wait for the companion, and the thread that drives time
// must not be the one that waits. The driving thread starts an item and then knows where it
// stands: finished, or waiting inside the kernel (for a completion that time will bring).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace sim {

class WorkItemRunner {
public:
    WorkItemRunner();
    // The item running must have finished: the thread is joined.
    ~WorkItemRunner();
    WorkItemRunner(const WorkItemRunner &) = delete;
    WorkItemRunner &operator=(const WorkItemRunner &) = delete;

    bool Busy() const;
    // Starts the oldest queued work item and returns once it has finished or waits for
    // something nothing has brought yet.
    void RunNext();
    // Returns once the item running, if any, has finished or waits for something nothing has
    // brought yet (a completion or a time-out that time will bring); true when it had been
    // moving.
    bool Settle();

private:
    void Serve();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool start_ = false;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace sim
