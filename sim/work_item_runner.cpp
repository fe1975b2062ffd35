#include "sim/work_item_runner.h"

#include <chrono>

#include "platform/kernel/model.h"

namespace sim {
namespace {

// The kernel tells that a wait has begun by its count of waits, which nobody signals: it is
// looked at this often while an item runs.
constexpr std::chrono::microseconds kWaitCheck{20};

}  // namespace

WorkItemRunner::WorkItemRunner() : thread_([this] { Serve(); }) {}

WorkItemRunner::~WorkItemRunner()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool WorkItemRunner::Busy() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return busy_;
}

void WorkItemRunner::RunNext()
{
    std::unique_lock<std::mutex> lock(mutex_);
    std::size_t waitsBefore = standin::WaitsBegun();
    start_ = true;
    busy_ = true;
    changed_.notify_all();
    while (busy_ && standin::WaitsBegun() == waitsBefore) {
        changed_.wait_for(lock, kWaitCheck);
    }
}

void WorkItemRunner::WaitIdle()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
}

void WorkItemRunner::Serve()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return start_ || stopping_; });
        if (!start_) {
            return;
        }
        start_ = false;
        lock.unlock();
        standin::RunNextWorkItem();
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace sim
