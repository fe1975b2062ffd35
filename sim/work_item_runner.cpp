#include "sim/work_item_runner.h"

#include <chrono>

#include "platform/kernel/model.h"

namespace sim {
namespace {

// The kernel tells that a wait cannot go on by its count of blocked waits, which nobody
// signals: it is looked at this often while an item runs.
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
    {
        std::lock_guard<std::mutex> lock(mutex_);
        start_ = true;
        busy_ = true;
    }
    changed_.notify_all();
    Settle();
}

bool WorkItemRunner::Settle()
{
    std::unique_lock<std::mutex> lock(mutex_);
    bool moving = false;
    while (busy_ && (start_ || standin::BlockedWaits() == 0)) {
        moving = true;
        changed_.wait_for(lock, kWaitCheck);
    }
    return moving;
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
