// Work items on worker fibers (virtual time): every item runs inside the thread that asks,
// a wait hands that thread back, and the dispatcher lets the waiter go on once its event is
// signalled or its time-out passes on the wait clock.
#include <chrono>
#include <thread>
#include <vector>

#include "platform/runtime/irql.h"
#include "platform/runtime/virtual_time_scheduler.h"
#include "platform/kernel/model.h"
#include "tests/support/kernel_test.h"

namespace bulkscsi::test {
namespace {

using namespace std::chrono_literals;

// An item that notes where it runs, then waits on an event (none: it does not wait), with a
// time-out if it has one.
struct WaitingItem {
    WORK_QUEUE_ITEM item{};
    std::vector<int> *log;
    int id;
    KEVENT *event = nullptr;
    LARGE_INTEGER *timeout = nullptr;
    KEVENT *signalsAfter = nullptr;  // set once the wait is over
    NTSTATUS result = STATUS_PENDING;
    bool onWorkerFiber = false;
    std::thread::id thread;
    KIRQL irql = DISPATCH_LEVEL;  // until the routine says

    WaitingItem(std::vector<int> &runLog, int itemId, KEVENT *waitsOn = nullptr)
        : log(&runLog), id(itemId), event(waitsOn)
    {
        ExInitializeWorkItem(&item, Routine, this);
    }

    void Queue() { ExQueueWorkItem(&item, DelayedWorkQueue); }
    bool Finished() const { return result != STATUS_PENDING; }

    static VOID NTAPI Routine(PVOID parameter)
    {
        auto *self = static_cast<WaitingItem *>(parameter);
        self->onWorkerFiber = standin::OnWorkerFiber();
        self->thread = std::this_thread::get_id();
        self->irql = KeGetCurrentIrql();
        self->log->push_back(self->id);
        self->result = self->event == nullptr
                           ? STATUS_SUCCESS
                           : KeWaitForSingleObject(self->event, Executive, KernelMode, FALSE,
                                                   self->timeout);
        if (self->signalsAfter != nullptr) {
            KeSetEvent(self->signalsAfter, 0, FALSE);
        }
    }
};

class WorkerFiberTest : public KernelTest {
protected:
    WorkerFiberTest() : KernelTest(standin::Timing::Virtual) {}

    KEVENT NewEvent(EVENT_TYPE type)
    {
        KEVENT event;
        KeInitializeEvent(&event, type, FALSE);
        return event;
    }

    std::vector<int> log;
};

TEST_F(WorkerFiberTest, ItemsRunInOrderInsideTheCallersThreadWhenAsked)
{
    WaitingItem first(log, 1), second(log, 2), third(log, 3);
    {
        standin::ScopedIrql raised(DISPATCH_LEVEL);  // as the miniport queues its work
        first.Queue();
        second.Queue();
        third.Queue();
    }
    EXPECT_TRUE(log.empty()) << "nothing runs until the thread hands itself over";
    EXPECT_TRUE(standin::RunWorkerFibers());
    EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
    for (const WaitingItem *item : {&first, &second, &third}) {
        EXPECT_TRUE(item->onWorkerFiber);
        EXPECT_EQ(item->thread, std::this_thread::get_id());
        EXPECT_EQ(item->irql, PASSIVE_LEVEL);
    }
    EXPECT_FALSE(standin::OnWorkerFiber());
    EXPECT_FALSE(standin::RunWorkerFibers()) << "nothing was left to run";
}

TEST_F(WorkerFiberTest, AWaitHandsTheThreadBackUntilItsEventIsSignalled)
{
    KEVENT event = NewEvent(NotificationEvent);
    WaitingItem waiting(log, 1, &event), next(log, 2);
    waiting.Queue();
    next.Queue();
    EXPECT_TRUE(standin::RunWorkerFibers());
    EXPECT_FALSE(waiting.Finished());
    EXPECT_TRUE(next.Finished()) << "the other worker takes the next item meanwhile";
    EXPECT_FALSE(standin::RunWorkerFibers()) << "a wait nothing has satisfied does not run";

    KeSetEvent(&event, 0, FALSE);
    EXPECT_FALSE(waiting.Finished()) << "the waiter goes on only when the thread runs fibers";
    EXPECT_TRUE(standin::RunWorkerFibers());
    EXPECT_EQ(waiting.result, STATUS_SUCCESS);
}

// The thread that runs the fibers may itself wait for one of them, as the plug-and-play
// manager's removal waits for the requests inside the companion to come out: the fibers that
// can go on run during that wait, since nothing else would run them.
TEST_F(WorkerFiberTest, AWaitOfTheThreadThatRunsThemLetsThemGoOn)
{
    KEVENT go = NewEvent(NotificationEvent);
    KEVENT out = NewEvent(NotificationEvent);
    WaitingItem inside(log, 1, &go);
    inside.signalsAfter = &out;
    inside.Queue();
    standin::RunWorkerFibers();
    KeSetEvent(&go, 0, FALSE);
    LARGE_INTEGER bound{};
    bound.QuadPart = -50'000'000;  // 5 s: a wait that runs no fiber never ends otherwise
    EXPECT_EQ(KeWaitForSingleObject(&out, Executive, KernelMode, FALSE, &bound), STATUS_SUCCESS);
    EXPECT_EQ(inside.result, STATUS_SUCCESS);
}

TEST_F(WorkerFiberTest, ASynchronizationEventLetsOneWaiterGoOnPerSignal)
{
    KEVENT event = NewEvent(SynchronizationEvent);
    WaitingItem first(log, 1, &event), second(log, 2, &event);
    first.Queue();
    second.Queue();
    standin::RunWorkerFibers();
    KeSetEvent(&event, 0, FALSE);
    standin::RunWorkerFibers();
    EXPECT_EQ(first.Finished() + second.Finished(), 1);
    EXPECT_EQ(KeReadStateEvent(&event), 0) << "the wait it satisfied reset it";
    KeSetEvent(&event, 0, FALSE);
    standin::RunWorkerFibers();
    EXPECT_TRUE(first.Finished() && second.Finished());
}

TEST_F(WorkerFiberTest, ATimeOutOnTheWaitClockEndsTheWaitWhenThatClockGetsThere)
{
    standin::VirtualTimeScheduler clock;
    standin::UseWaitClock(&clock);
    KEVENT event = NewEvent(NotificationEvent);
    LARGE_INTEGER timeout{};
    timeout.QuadPart = -50'000'000;  // 5 s
    WaitingItem waiting(log, 1, &event);
    waiting.timeout = &timeout;
    waiting.Queue();
    standin::RunWorkerFibers();
    clock.AdvanceBy(4999ms);
    EXPECT_FALSE(standin::RunWorkerFibers());
    EXPECT_FALSE(waiting.Finished());
    clock.AdvanceBy(1ms);
    EXPECT_TRUE(standin::RunWorkerFibers());
    EXPECT_EQ(waiting.result, STATUS_TIMEOUT);
}

TEST_F(WorkerFiberTest, ATimeOutWithoutTheWaitClockIsRefused)
{
    KEVENT event = NewEvent(NotificationEvent);
    LARGE_INTEGER timeout{};
    timeout.QuadPart = -10'000;  // 1 ms of a real clock that nothing watches
    WaitingItem waiting(log, 1, &event);
    waiting.timeout = &timeout;
    waiting.Queue();
    EXPECT_THROW(standin::RunWorkerFibers(), std::logic_error);
    EXPECT_FALSE(waiting.Finished());
    session_.End();
    TakeFindings();  // the item the refusal cut short is no finding of the test's
}

TEST_F(WorkerFiberTest, AnItemStillWaitingAtTeardownIsReported)
{
    KEVENT event = NewEvent(NotificationEvent);
    WaitingItem waiting(log, 1, &event);
    waiting.Queue();
    standin::RunWorkerFibers();
    session_.End();
    auto findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::WorkItemNeverFinished);
    EXPECT_EQ(findings[0].object, "work item " + standin::DescribeAddress(&waiting.item));
}

TEST_F(WorkerFiberTest, EndRunsWhatIsStillQueued)
{
    WaitingItem first(log, 1), second(log, 2), third(log, 3);
    first.Queue();
    second.Queue();
    third.Queue();
    session_.End();
    EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(TakeFindings().empty());
}

TEST_F(WorkerFiberTest, ThreadWaysOfRunningItemsAreRefused)
{
    EXPECT_THROW(standin::RunNextWorkItem(), std::logic_error);
    EXPECT_THROW(standin::WaitUntilWorkIdle(), std::logic_error);
}

}  // namespace
}  // namespace bulkscsi::test
