// System work items: the hand-driven queue, the worker threads, and the verifier's checks on
// queueing and teardown.
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/irql.h"
#include "platform/kernel/model.h"
#include "tests/support/kernel_test.h"

namespace bulkscsi::test {
namespace {

// What ran, in order, where and at which level.
struct RunLog {
    // One run of an item, so an item that is queued again appears more than once.
    struct Entry {
        int id;
        std::thread::id thread;
        KIRQL irql;
    };
    // Worker threads may append at the same time. The tests read entries directly only after the
    // items have run.
    std::mutex mutex;
    std::vector<Entry> entries;

    std::vector<int> Ids()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int> ids;
        for (const auto &entry : entries) {
            ids.push_back(entry.id);
        }
        return ids;
    }
};

// A work item that logs each of its runs. The queue and the routine work with its address, so it
// must neither move nor be destroyed while it is queued or running.
struct TestItem {
    WORK_QUEUE_ITEM item;
    RunLog *log;
    int id;
    TestItem *next = nullptr;  // queued by this item's routine the first time it runs
    int requeues = 0;          // times the routine queues its own item again

    TestItem(RunLog &runLog, int itemId) : log(&runLog), id(itemId)
    {
        ExInitializeWorkItem(&item, Routine, this);
    }

    static VOID NTAPI Routine(PVOID parameter)
    {
        auto *self = static_cast<TestItem *>(parameter);
        {
            // The lock covers only the log entry and is released before anything is queued.
            std::lock_guard<std::mutex> lock(self->log->mutex);
            self->log->entries.push_back({self->id, std::this_thread::get_id(), KeGetCurrentIrql()});
        }
        // Clearing next as it is read keeps a second run of this item from queueing the other one
        // again.
        if (TestItem *next = std::exchange(self->next, nullptr)) {
            ExQueueWorkItem(&next->item, DelayedWorkQueue);
        }
        if (self->requeues > 0) {
            // Counted down before queueing, because from then on another worker may already be
            // running this routine on the same object.
            --self->requeues;
            ExQueueWorkItem(&self->item, DelayedWorkQueue);
        }
    }
};

using ManualWorkTest = KernelTest;

TEST_F(ManualWorkTest, ItemsWaitThenRunInOrderOnTheCallersThread)
{
    RunLog log;
    TestItem first(log, 1), second(log, 2), third(log, 3);
    ExQueueWorkItem(&first.item, DelayedWorkQueue);
    // The critical queue gets no precedence when items are run by hand: this one still runs
    // second, between the two delayed ones.
    ExQueueWorkItem(&second.item, CriticalWorkQueue);
    ExQueueWorkItem(&third.item, DelayedWorkQueue);

    auto queued = standin::QueuedWorkItems();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[0].item, &first.item);
    EXPECT_EQ(queued[1].item, &second.item);
    EXPECT_EQ(queued[1].queue, CriticalWorkQueue);
    EXPECT_EQ(queued[2].queue, DelayedWorkQueue);
    EXPECT_TRUE(log.Ids().empty()) << "nothing runs until the test says so";

    EXPECT_TRUE(standin::RunNextWorkItem());
    EXPECT_EQ(log.Ids(), (std::vector<int>{1}));
    // Returns how many items it ran, here the two left after the single step above.
    EXPECT_EQ(standin::RunWorkItems(), 2u);
    EXPECT_EQ(log.Ids(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(log.entries[0].thread, std::this_thread::get_id());
    EXPECT_FALSE(standin::RunNextWorkItem());
}

TEST_F(ManualWorkTest, ItemsQueuedByRunningItemsRunInTheSamePass)
{
    RunLog log;
    TestItem first(log, 1), second(log, 2);
    first.next = &second;
    first.requeues = 1;
    ExQueueWorkItem(&first.item, DelayedWorkQueue);
    // The test queues only the first item. Its run queues the second and then itself, so the pass
    // goes 1, 2, 1 and counts three runs.
    EXPECT_EQ(standin::RunWorkItems(), 3u);
    EXPECT_EQ(log.Ids(), (std::vector<int>{1, 2, 1}))
        << "an item leaves the queue before it runs, so its routine may queue it again";
}

TEST_F(ManualWorkTest, QueuingAnItemStillQueuedIsReported)
{
    RunLog log;
    TestItem item(log, 1);
    ExQueueWorkItem(&item.item, DelayedWorkQueue);
    ExQueueWorkItem(&item.item, DelayedWorkQueue);
    auto findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::WorkItemQueuedTwice);
    EXPECT_EQ(findings[0].object, "work item " + standin::DescribeAddress(&item.item));
    // The second request is reported but adds no entry, so the item runs once.
    EXPECT_EQ(standin::RunWorkItems(), 1u);
}

TEST_F(ManualWorkTest, ItemNeverRunIsReportedAtTeardown)
{
    RunLog log;
    TestItem item(log, 1);
    ExQueueWorkItem(&item.item, DelayedWorkQueue);
    // With the hand-driven queue, ending the session reports a leftover item and does not run it.
    session_.End();
    auto findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::WorkItemNeverRun);
    EXPECT_TRUE(log.Ids().empty());
}

TEST_F(ManualWorkTest, WaitingForWorkersIsRefused)
{
    // Here items run only when the test asks for it, so waiting for workers is refused with an
    // exception instead of blocking.
    EXPECT_THROW(standin::WaitUntilWorkIdle(), std::logic_error);
}

class ThreadedWorkTest : public KernelTest {
protected:
    // Real-time timing gives the session worker threads in place of the hand-driven queue.
    ThreadedWorkTest() : KernelTest(standin::Timing::RealTime) {}
};

// The miniport queues its work from a port driver callback, at raised IRQL.
TEST_F(ThreadedWorkTest, WorkersRunItemsAtPassiveLevelOffTheQueuingThread)
{
    RunLog log;
    TestItem item(log, 1);
    {
        // The raised level belongs to the queuing thread and must not carry over to the worker,
        // which is expected at PASSIVE_LEVEL.
        standin::ScopedIrql raised(DISPATCH_LEVEL);
        ExQueueWorkItem(&item.item, DelayedWorkQueue);
    }
    // Once the queue is idle the item has run, so entries can be read below without the lock.
    standin::WaitUntilWorkIdle();
    ASSERT_EQ(log.Ids(), (std::vector<int>{1}));
    EXPECT_NE(log.entries[0].thread, std::this_thread::get_id());
    EXPECT_EQ(log.entries[0].irql, PASSIVE_LEVEL);
}

// Two items that each wait for the other finish only if two workers run them at once.
TEST_F(ThreadedWorkTest, SeveralWorkersRunItemsAtOnce)
{
    struct Meeting {
        WORK_QUEUE_ITEM item;
        KEVENT *mine;
        KEVENT *theirs;
        std::atomic<NTSTATUS> result{STATUS_PENDING};
        static VOID NTAPI Routine(PVOID parameter)
        {
            auto *self = static_cast<Meeting *>(parameter);
            // Each item signals its own event before it waits for the other's; the other way
            // round, both would wait until the time limit.
            KeSetEvent(self->mine, 0, FALSE);
            LARGE_INTEGER fiveSeconds{};
            // A negative value is relative, in units of 100 ns: 50,000,000 of them make 5 s. With
            // a single worker the first item would time out and fail the test rather than hang it.
            fiveSeconds.QuadPart = -50'000'000;
            self->result = KeWaitForSingleObject(self->theirs, Executive, KernelMode, FALSE,
                                                 &fiveSeconds);
        }
    };
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    KeInitializeEvent(&b, NotificationEvent, FALSE);
    // The events are crossed, so what one item sets is what the other waits for. The result starts
    // as STATUS_PENDING, so success also proves that the routine ran.
    Meeting first{{}, &a, &b}, second{{}, &b, &a};
    ExInitializeWorkItem(&first.item, Meeting::Routine, &first);
    ExInitializeWorkItem(&second.item, Meeting::Routine, &second);
    ExQueueWorkItem(&first.item, DelayedWorkQueue);
    ExQueueWorkItem(&second.item, DelayedWorkQueue);
    standin::WaitUntilWorkIdle();
    EXPECT_EQ(first.result, STATUS_SUCCESS);
    EXPECT_EQ(second.result, STATUS_SUCCESS);
}

TEST_F(ThreadedWorkTest, EndLetsTheWorkersDrainTheQueue)
{
    RunLog log;
    // Held by pointer because a growing vector would move the items themselves while the queue
    // still refers to their addresses.
    std::vector<std::unique_ptr<TestItem>> items;
    for (int id = 0; id < 6; ++id) {
        items.push_back(std::make_unique<TestItem>(log, id));
        ExQueueWorkItem(&items.back()->item, DelayedWorkQueue);
    }
    // Called without waiting for idle first, so End itself must see all six items through; any
    // left over would show up as a finding.
    session_.End();
    EXPECT_EQ(log.Ids().size(), 6u);
    EXPECT_TRUE(TakeFindings().empty());
}

TEST_F(ThreadedWorkTest, RunningItemsByHandIsRefused)
{
    // The counterpart of the refused wait above: with workers serving the queue, a test may not
    // take items from it.
    EXPECT_THROW(standin::RunNextWorkItem(), std::logic_error);
}

}  // namespace
}  // namespace bulkscsi::test
