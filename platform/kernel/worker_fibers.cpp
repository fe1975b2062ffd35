// The system worker threads of virtual time: fibers of the one thread that runs them, each
// taking turns with the others where it waits. Who can go on is told here directly, by the
// queue when an item comes for an idle worker and by the dispatcher when a wait is satisfied,
// and they go on in that order, so that a run is the same every time.
// Runs on: the fibers in whichever thread resumes them (RunWorkerFibers from the port's idle hook
// or a test, or a wait of the thread that started them), at PASSIVE_LEVEL; WakeWorker from any
// thread.
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/internal.h"

namespace standin {
namespace {

class WorkerFibers {
public:
    // Each fiber's first turn takes it into its body, to an item or to idle.
    void Start(int count, const std::function<void()> &serve)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            owner_ = std::this_thread::get_id();
        }
        for (int i = 0; i < count; ++i) {
            workers_.push_back(std::make_unique<Fiber>(serve));
            Wake(workers_.back().get());
        }
    }

    void Stop()
    {
        RunReady();
        detail::ForgetFiberWaits();
        std::lock_guard<std::mutex> lock(mutex_);
        ready_.clear();
        workers_.clear();
        owner_ = std::thread::id();
    }

    bool RunBy(std::thread::id thread)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return owner_ == thread;
    }

    bool AnyReady()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return !ready_.empty();
    }

    bool Owns(const Fiber *fiber) const
    {
        return std::any_of(workers_.begin(), workers_.end(),
                           [fiber](const auto &worker) { return worker.get() == fiber; });
    }

    void Wake(Fiber *worker)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::find(ready_.begin(), ready_.end(), worker) == ready_.end()) {
            ready_.push_back(worker);
        }
    }

    bool RunReady()
    {
        bool ran = false;
        while (Fiber *next = TakeReady()) {
            if (!next->Finished()) {
                next->Resume();
                ran = true;
            }
        }
        return ran;
    }

private:
    Fiber *TakeReady()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ready_.empty()) {
            return nullptr;
        }
        Fiber *next = ready_.front();
        ready_.pop_front();
        return next;
    }

    // Made and dropped by the thread that runs them; only the ready list and the owner are
    // shared.
    std::vector<std::unique_ptr<Fiber>> workers_;
    std::mutex mutex_;
    std::deque<Fiber *> ready_;
    std::thread::id owner_;  // the thread that runs them, none when there are none
};

WorkerFibers &TheWorkers()
{
    static WorkerFibers workers;
    return workers;
}

}  // namespace

bool RunWorkerFibers() { return TheWorkers().RunReady(); }

bool OnWorkerFiber()
{
    Fiber *fiber = Fiber::Current();
    return fiber != nullptr && TheWorkers().Owns(fiber);
}

namespace detail {

void StartWorkerFibers(int count, const std::function<void()> &serve)
{
    TheWorkers().Start(count, serve);
}

void StopWorkerFibers() { TheWorkers().Stop(); }

void SleepWorker() { Fiber::Yield(); }

void WakeWorker(Fiber *worker) { TheWorkers().Wake(worker); }

bool RunsWorkerFibers()
{
    return Fiber::Current() == nullptr && TheWorkers().RunBy(std::this_thread::get_id());
}

bool WorkerFiberReady() { return TheWorkers().AnyReady(); }

}  // namespace detail
}  // namespace standin
