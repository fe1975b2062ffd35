// System work items: one FIFO for both queue types, served by a few system worker threads at
// PASSIVE_LEVEL, or by as many worker fibers in the thread that runs them (virtual time),
// or (hand-driven) by the test's own thread when it asks.
// Runs on: ExQueueWorkItem on any thread or fiber, up to DISPATCH_LEVEL (a miniport routine's);
// the items at PASSIVE_LEVEL on the worker threads, the worker fibers or the test's thread.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/runtime/driver_call.h"
#include "platform/runtime/held_completions.h"
#include "platform/runtime/verifier.h"
#include "platform/kernel/internal.h"

namespace standin {
namespace {

using detail::WorkMode;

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
        } else if (mode == WorkMode::Fibers) {
            detail::StartWorkerFibers(kWorkerThreads, [this] { ServeQueue(); });
        }
    }

    struct Leftover {
        std::deque<QueuedWorkItem> neverRun;
        std::vector<const void *> neverFinished;  // items whose worker fiber still waits
    };

    // Drains the queue on the workers and joins them; gives back what no worker ran or
    // finished.
    Leftover Stop()
    {
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            workers.swap(workers_);
            WakeIdleFibers(idleFibers_.size());
        }
        changed_.notify_all();
        for (auto &worker : workers) {
            worker.join();
        }
        detail::StopWorkerFibers();
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
        mode_ = WorkMode::Threads;
        running_ = 0;
        idleFibers_.clear();
        return {std::exchange(queue_, {}), std::exchange(inProgress_, {})};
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
        WakeIdleFibers(1);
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
                "work items run on system worker threads or fibers in this session; start the "
                "hand-driven KernelSession (Timing::HandDriven) to run them by hand");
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
        if (mode_ == WorkMode::Manual) {
            throw std::logic_error(
                "nothing runs queued work items in a hand-driven session; run them with RunWorkItems");
        }
        if (mode_ == WorkMode::Fibers) {
            throw std::logic_error("work items run on worker fibers in this session; run them "
                                   "with RunWorkerFibers");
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
            WaitForWork(lock);
            if (queue_.empty()) {
                return;
            }
            RunFront(lock);
        }
    }

    // A worker fiber waits for work as idle, for Queue or Stop to wake.
    void WaitForWork(std::unique_lock<std::mutex> &lock)
    {
        auto work = [this] { return stopping_ || !queue_.empty(); };
        if (mode_ != WorkMode::Fibers) {
            changed_.wait(lock, work);
            return;
        }
        while (!work()) {
            idleFibers_.push_back(Fiber::Current());
            lock.unlock();
            detail::SleepWorker();
            lock.lock();
        }
    }

    void WakeIdleFibers(std::size_t count)
    {
        for (; count > 0 && !idleFibers_.empty(); --count) {
            detail::WakeWorker(idleFibers_.front());
            idleFibers_.pop_front();
        }
    }

    // The item leaves the queue before it runs, so that its routine may queue it again; the
    // routine may also free it, so nothing of it is read afterwards.
    void RunFront(std::unique_lock<std::mutex> &lock)
    {
        PWORK_QUEUE_ITEM item = queue_.front().item;
        queue_.pop_front();
        ++running_;
        inProgress_.push_back(item);
        PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
        PVOID parameter = item->Parameter;
        bool onThread = mode_ == WorkMode::Threads;
        lock.unlock();
        {
            // A worker thread waits for what its item submits, so it holds the item's short
            // completions until then; what the item leaves held goes on without it.
            std::optional<CompletionHold> hold;
            if (onThread) {
                hold.emplace();
            }
            DriverCall call("WorkerRoutine");
            routine(parameter);
        }
        lock.lock();
        --running_;
        inProgress_.erase(std::find(inProgress_.begin(), inProgress_.end(), item));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<QueuedWorkItem> queue_;
    WorkMode mode_ = WorkMode::Threads;
    std::vector<std::thread> workers_;
    std::deque<Fiber *> idleFibers_;
    bool stopping_ = false;
    std::size_t running_ = 0;
    std::vector<const void *> inProgress_;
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

WorkMode WorkModeOf(Timing timing)
{
    switch (timing) {
    case Timing::RealTime: return WorkMode::Threads;
    case Timing::Virtual: return WorkMode::Fibers;
    case Timing::HandDriven: break;
    }
    return WorkMode::Manual;
}

void StartWorkQueue(WorkMode mode) { TheQueue().Start(mode); }

void StopWorkQueue(Leftovers leftovers)
{
    auto left = TheQueue().Stop();
    std::vector<std::string> neverRun;
    for (const auto &queued : left.neverRun) {
        neverRun.push_back(DescribeItem(queued.item));
    }
    std::vector<std::string> neverFinished;
    for (const void *item : left.neverFinished) {
        neverFinished.push_back(DescribeItem(item));
    }
    ReportLeftovers(leftovers, Rule::WorkItemNeverRun, neverRun);
    ReportLeftovers(leftovers, Rule::WorkItemNeverFinished, neverFinished);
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
