// System work items: one FIFO for both queue types, served by a few system worker threads at
// PASSIVE_LEVEL, or (in WorkMode::Manual) by the test's own thread when it asks.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/host/driver_call.h"
#include "platform/host/verifier.h"
#include "platform/kernel/internal.h"

namespace standin {
namespace {

constexpr int kWorkerThreads = 2;

std::string DescribeItem(const void *item) { return "work item " + DescribeAddress(item); }

class WorkQueue {
public:
    ~WorkQueue() { Stop(); }

    void Start(WorkMode mode)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mode_ = mode;
        if (mode == WorkMode::Threads) {
            StartWorkers();
        }
    }

    // Drains the queue on the workers and joins them; gives back what no worker ran.
    std::deque<QueuedWorkItem> Stop()
    {
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            workers.swap(workers_);
        }
        changed_.notify_all();
        for (auto &worker : workers) {
            worker.join();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
        mode_ = WorkMode::Threads;
        return std::exchange(queue_, {});
    }

    // False when the item is queued already.
    bool Queue(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE type)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto same = [item](const QueuedWorkItem &queued) { return queued.item == item; };
        if (std::any_of(queue_.begin(), queue_.end(), same)) {
            return false;
        }
        queue_.push_back({item, type});
        // A model used without a session still runs its items.
        if (mode_ == WorkMode::Threads && workers_.empty()) {
            StartWorkers();
        }
        changed_.notify_all();
        return true;
    }

    std::vector<QueuedWorkItem> Snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return {queue_.begin(), queue_.end()};
    }

    bool RunNext()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (mode_ != WorkMode::Manual) {
            throw std::logic_error(
                "work items run on the system worker threads in this session; start the "
                "KernelSession with WorkMode::Manual to run them by hand");
        }
        if (queue_.empty()) {
            return false;
        }
        RunFront(lock);
        return true;
    }

    void WaitUntilIdle()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (mode_ != WorkMode::Threads) {
            throw std::logic_error(
                "nothing runs queued work items in WorkMode::Manual; run them with RunWorkItems");
        }
        changed_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
    }

private:
    void StartWorkers()
    {
        for (int i = 0; i < kWorkerThreads; ++i) {
            workers_.emplace_back([this] { ServeQueue(); });
        }
    }

    // A worker: runs items until it is stopped and the queue is empty.
    void ServeQueue()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            RunFront(lock);
        }
    }

    // The item leaves the queue before it runs, so that its routine may queue it again; the
    // routine may also free it, so nothing of it is read afterwards.
    void RunFront(std::unique_lock<std::mutex> &lock)
    {
        PWORK_QUEUE_ITEM item = queue_.front().item;
        queue_.pop_front();
        ++running_;
        PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
        PVOID parameter = item->Parameter;
        lock.unlock();
        {
            DriverCall call("WorkerRoutine");
            routine(parameter);
        }
        lock.lock();
        --running_;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<QueuedWorkItem> queue_;
    WorkMode mode_ = WorkMode::Threads;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
    std::size_t running_ = 0;
};

WorkQueue &TheQueue()
{
    static WorkQueue queue;
    return queue;
}

}  // namespace

std::vector<QueuedWorkItem> QueuedWorkItems() { return TheQueue().Snapshot(); }

bool RunNextWorkItem() { return TheQueue().RunNext(); }

std::size_t RunWorkItems()
{
    std::size_t ran = 0;
    while (RunNextWorkItem()) {
        ++ran;
    }
    return ran;
}

void WaitUntilWorkIdle() { TheQueue().WaitUntilIdle(); }

namespace detail {

void StartWorkQueue(WorkMode mode) { TheQueue().Start(mode); }

void StopWorkQueue(Leftovers leftovers)
{
    std::vector<std::string> neverRun;
    for (const auto &left : TheQueue().Stop()) {
        neverRun.push_back(DescribeItem(left.item));
    }
    ReportLeftovers(leftovers, Rule::WorkItemNeverRun, neverRun);
}

}  // namespace detail
}  // namespace standin

extern "C" VOID NTAPI ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType)
{
    if (!standin::TheQueue().Queue(WorkItem, QueueType)) {
        standin::Verifier::Report(standin::Rule::WorkItemQueuedTwice,
                                  standin::DescribeItem(WorkItem));
    }
}
