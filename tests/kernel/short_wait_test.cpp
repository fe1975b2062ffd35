// A short USB completion on the thread that submits it: a system worker thread holds it and runs
// it when it next waits, so that it can send the next transfer while the first is under way, as
// with a host controller that returns at once; what it does not wait for goes on without it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/irql.h"
#include "platform/runtime/real_time_scheduler.h"
#include "platform/runtime/short_wait_scheduler.h"
#include "platform/kernel/model.h"
#include "tests/support/kernel_test.h"

namespace bulkscsi::test {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A body run as a work item on a system worker thread; the test's thread waits until it is done.
class ShortWaitTest : public KernelTest {
protected:
    ShortWaitTest() : KernelTest(standin::Timing::RealTime) {}

    void RunOnWorker(std::function<void()> body)
    {
        body_ = std::move(body);
        ExInitializeWorkItem(&item_, Routine, this);
        ExQueueWorkItem(&item_, DelayedWorkQueue);
        standin::WaitUntilWorkIdle();
    }

private:
    static VOID NTAPI Routine(PVOID parameter) { static_cast<ShortWaitTest *>(parameter)->body_(); }

    WORK_QUEUE_ITEM item_{};
    std::function<void()> body_;
};

struct Ran {
    int transfer;
    std::thread::id thread;
    Steady::duration after;  // from the first Schedule
};

// The worker submits two transfers due within a first poll, one after the other, and only then
// waits: neither may complete inside Schedule, and both complete on the worker, in due order,
// each not before its time, while it waits for the one due last.
TEST_F(ShortWaitTest, AWorkerSendsTheNextTransferWhileTheFirstIsUnderWayAndRunsBothAtItsWait)
{
    struct Case {
        const char *name;
        std::chrono::microseconds first;
        std::chrono::microseconds second;
        std::vector<int> order;
    };
    const Case cases[] = {
        {"the second queued behind the first", 300us, 1500us, {0, 1}},
        {"the second due before the first", 1500us, 300us, {1, 0}},
    };
    standin::RealTimeScheduler later;
    standin::ShortWaitScheduler shortWaits(later);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Ran> ran;
        std::size_t ranBeforeWait = 0;
        std::thread::id worker;
        RunOnWorker([&] {
            worker = std::this_thread::get_id();
            KEVENT bothDone;
            KeInitializeEvent(&bothDone, NotificationEvent, FALSE);
            Steady::time_point start = Steady::now();
            auto completion = [&, start](int transfer) {
                return [&, start, transfer] {
                    ran.push_back({transfer, std::this_thread::get_id(), Steady::now() - start});
                    if (ran.size() == 2) {
                        KeSetEvent(&bothDone, IO_NO_INCREMENT, FALSE);
                    }
                };
            };
            shortWaits.Schedule(c.first, completion(0));
            shortWaits.Schedule(c.second, completion(1));
            ranBeforeWait = ran.size();
            KeWaitForSingleObject(&bothDone, Executive, KernelMode, FALSE, nullptr);
        });
        EXPECT_EQ(ranBeforeWait, 0u) << "a transfer completed inside Schedule, before its "
                                        "submitter could send the next one";
        ASSERT_EQ(ran.size(), 2u);
        const std::chrono::microseconds due[] = {c.first, c.second};
        for (std::size_t i = 0; i < ran.size(); ++i) {
            EXPECT_EQ(ran[i].transfer, c.order[i]) << "completion " << i << " out of due order";
            EXPECT_EQ(ran[i].thread, worker) << "transfer " << ran[i].transfer;
            EXPECT_GE(ran[i].after, due[ran[i].transfer]) << "transfer " << ran[i].transfer
                                                          << " completed before its time";
        }
    }
}

// A worker that does not wait for a short transfer, because its work item ends first or it runs
// at DISPATCH_LEVEL where it must not sleep, leaves it to the real-time scheduler's thread: it
// completes all the same, not before its time, and not inside Schedule.
TEST_F(ShortWaitTest, ATransferItsWorkerDoesNotWaitForCompletesOnTheRealTimeThread)
{
    struct Case {
        const char *name;
        KIRQL irql;
    };
    const Case cases[] = {
        {"the work item ends without waiting", PASSIVE_LEVEL},
        {"submitted at DISPATCH_LEVEL", DISPATCH_LEVEL},
    };
    standin::RealTimeScheduler later;
    standin::ShortWaitScheduler shortWaits(later);
    constexpr auto kDelay = 1ms;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Ran> ran;
        bool ranInsideSchedule = false;
        std::thread::id worker;
        RunOnWorker([&] {
            worker = std::this_thread::get_id();
            standin::ScopedIrql level(c.irql);
            Steady::time_point start = Steady::now();
            shortWaits.Schedule(kDelay, [&, start] {
                std::lock_guard<std::mutex> lock(mutex);
                ran = Ran{0, std::this_thread::get_id(), Steady::now() - start};
                done.notify_all();
            });
            std::lock_guard<std::mutex> lock(mutex);
            ranInsideSchedule = ran.has_value();
        });
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return ran.has_value(); }))
            << "the transfer never completed: its request stays pending";
        EXPECT_FALSE(ranInsideSchedule);
        EXPECT_NE(ran->thread, worker) << "completed on a thread that does not wait for it";
        EXPECT_GE(ran->after, kDelay);
    }
}

}  // namespace
}  // namespace bulkscsi::test
