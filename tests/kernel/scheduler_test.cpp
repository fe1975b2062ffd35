// The completion schedulers: on the calling thread, on a hand-driven virtual clock, and on a
// thread of their own against the real clock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/inline_scheduler.h"
#include "platform/runtime/real_time_scheduler.h"
#include "platform/runtime/short_wait_scheduler.h"
#include "platform/runtime/virtual_time_scheduler.h"

namespace standin {
namespace {

using std::chrono::milliseconds;

// Pins down on which thread and at what time four schedulers run the callbacks handed to Schedule.
// The inline one finishes inside the call, the virtual one holds callbacks until AdvanceBy or
// AdvanceTo moves its clock, and the real-time one runs them on its own thread. The short-wait one
// sits on top of a real-time one and chooses by the length of the delay. Callbacks write to the
// test's locals by reference, so where another thread is involved a mutex or an atomic guards
// them, and the test waits for the callback or for the scheduler's destruction before it checks
// the result.
TEST(InlineScheduler, CompletesOnTheCallingThreadBeforeReturning)
{
    InlineScheduler scheduler;
    std::thread::id ranOn;
    Time before = scheduler.Now();

    scheduler.Schedule(milliseconds(5), [&] { ranOn = std::this_thread::get_id(); });

    EXPECT_FALSE(scheduler.Defers());
    // A default thread id names no thread, so this also fails if the callback has not run by the
    // time Schedule returns.
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_GE(scheduler.Now() - before, milliseconds(5)) << "the link delay is slept out";
}

TEST(VirtualTimeScheduler, RunsCompletionsOnlyAsTimeReachesThemInDueOrder)
{
    VirtualTimeScheduler scheduler;
    std::vector<std::string> ran;
    // Scheduled out of due order, with c and d sharing 3 ms, so the run order can come only from
    // the due times and, for the tie, from the order of scheduling.
    scheduler.Schedule(milliseconds(3), [&] { ran.push_back("c@3"); });
    scheduler.Schedule(milliseconds(1), [&] { ran.push_back("a@1"); });
    scheduler.Schedule(milliseconds(3), [&] { ran.push_back("d@3"); });
    scheduler.Schedule(milliseconds(2), [&] { ran.push_back("b@2"); });

    EXPECT_TRUE(scheduler.Defers());
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(scheduler.NextDue(), Time{milliseconds(1)});

    // The bound is inclusive: going from 0 to 2 ms runs the completion due at 1 ms and the one due
    // exactly at 2 ms.
    EXPECT_EQ(scheduler.AdvanceBy(milliseconds(2)), 2u);
    EXPECT_EQ(ran, (std::vector<std::string>{"a@1", "b@2"}));
    EXPECT_EQ(scheduler.Now(), Time{milliseconds(2)});

    // AdvanceTo takes a point on the clock where AdvanceBy takes a step. The clock ends at 10 ms,
    // not at 3 ms where the last completion ran.
    EXPECT_EQ(scheduler.AdvanceTo(milliseconds(10)), 2u);
    EXPECT_EQ(ran, (std::vector<std::string>{"a@1", "b@2", "c@3", "d@3"}))
        << "equal due times run in the order they were scheduled";
    EXPECT_EQ(scheduler.Now(), Time{milliseconds(10)});
    EXPECT_EQ(scheduler.Waiting(), 0u);
    EXPECT_FALSE(scheduler.NextDue());
}

TEST(VirtualTimeScheduler, CompletionSeesItsOwnDueTimeAndMayScheduleMore)
{
    VirtualTimeScheduler scheduler;
    std::vector<Time> seen;
    scheduler.Schedule(milliseconds(4), [&] {
        // While a completion runs, Now is its due time, 4 ms, and not the 6 ms the advance is
        // heading for. The delays below count from there, giving 4 + 1 = 5 ms and 4 + 10 = 14 ms.
        seen.push_back(scheduler.Now());
        scheduler.Schedule(milliseconds(1), [&] { seen.push_back(scheduler.Now()); });
        scheduler.Schedule(milliseconds(10), [&] { seen.push_back(scheduler.Now()); });
    });

    // The completion due at 5 ms was not yet scheduled when this advance began, yet it counts, so
    // the queue must be looked at again after each completion. The one due at 14 ms stays.
    EXPECT_EQ(scheduler.AdvanceTo(milliseconds(6)), 2u);
    EXPECT_EQ(seen, (std::vector<Time>{milliseconds(4), milliseconds(5)}));
    EXPECT_EQ(scheduler.Waiting(), 1u);
    EXPECT_EQ(scheduler.NextDue(), Time{milliseconds(14)});

    EXPECT_EQ(scheduler.AdvanceBy(milliseconds(0)), 0u) << "nothing is due at 6 ms";
}

TEST(RealTimeScheduler, CompletesOnItsOwnThreadAfterTheDelay)
{
    RealTimeScheduler scheduler;
    std::mutex mutex;
    std::condition_variable done;
    std::thread::id ranOn;
    Time ranAt{0};
    // Read before Schedule, so the measured delay can come out longer than the real one but not
    // shorter.
    Time scheduledAt = scheduler.Now();

    scheduler.Schedule(milliseconds(20), [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ranOn = std::this_thread::get_id();
        ranAt = scheduler.Now();
        // Notifying with the lock held keeps the test from waking up and destroying the condition
        // variable while the notify is under way.
        done.notify_all();
    });

    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also covers a callback that ran before this wait began, whose notification
    // nobody heard. The ten seconds only keep a failure from hanging the test.
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10),
                              [&] { return ranOn != std::thread::id(); }));
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_GE(ranAt - scheduledAt, milliseconds(20));
}

TEST(RealTimeScheduler, DestructionRunsWhatIsStillWaiting)
{
    std::atomic<int> ran{0};
    {
        RealTimeScheduler scheduler;
        // Delays of hours cannot come due during the test, so a count of 2 shows that destruction
        // ran both early.
        scheduler.Schedule(std::chrono::hours(1), [&] { ++ran; });
        scheduler.Schedule(std::chrono::hours(2), [&] { ++ran; });
    }
    EXPECT_EQ(ran, 2) << "no request may stay pending when the scheduler goes";
}

// A worker's held completion may be handed over as its work item ends after the world's
// teardown stopped the scheduler: it must still run.
TEST(RealTimeScheduler, OnceStoppedRunsACompletionAtOnceOnTheCallingThread)
{
    RealTimeScheduler scheduler;
    scheduler.Stop();
    std::thread::id ranOn;
    // The hour is not waited for: the callback runs inside Schedule, which is why ranOn needs no
    // lock here.
    scheduler.Schedule(std::chrono::hours(1), [&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id()) << "a stopped scheduler left a request pending";
}

TEST(RealTimeScheduler, TakesCompletionsFromManyThreads)
{
    std::atomic<int> ran{0};
    {
        RealTimeScheduler scheduler;
        std::vector<std::thread> senders;
        for (int sender = 0; sender < 4; ++sender) {
            senders.emplace_back([&] {
                for (int index = 0; index < 50; ++index) {
                    // The delays cycle through 0 to 6 microseconds, so a new completion can be due
                    // before others that are already waiting.
                    scheduler.Schedule(std::chrono::microseconds(index % 7), [&] { ++ran; });
                }
            });
        }
        // The senders call into the scheduler, so they must be finished before the block destroys
        // it. Destruction then runs what still waits, which makes the total of 4 * 50 exact after
        // the block.
        for (auto &thread : senders) {
            thread.join();
        }
    }
    EXPECT_EQ(ran, 200);
}

// The ticker (the port driver's timers) shares the scheduler's one thread: it runs when set,
// again at the time it asked for, and at once when woken, however far off that time is.
TEST(RealTimeScheduler, RunsItsTickerOnItsOwnThreadAtTheTimeItAskedOrWhenWoken)
{
    RealTimeScheduler scheduler;
    std::mutex mutex;
    std::condition_variable ran;
    std::vector<Time> runs;
    std::thread::id tickerThread;
    std::thread::id completionThread;
    // Due at once and there only to learn the id of the scheduler's thread.
    scheduler.Schedule(Duration::zero(), [&] {
        std::lock_guard<std::mutex> lock(mutex);
        completionThread = std::this_thread::get_id();
    });
    scheduler.SetTicker([&](Time now) {
        std::lock_guard<std::mutex> lock(mutex);
        runs.push_back(now);
        tickerThread = std::this_thread::get_id();
        ran.notify_all();
        // The ticker returns the clock time of its next run, and Time::max() asks for none. Only
        // the first run asks for one, so a third can come only from WakeTicker.
        return runs.size() == 1 ? now + milliseconds(20) : Time::max();
    });
    auto waitForRuns = [&](std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return ran.wait_for(lock, std::chrono::seconds(10), [&] { return runs.size() >= count; });
    };

    ASSERT_TRUE(waitForRuns(2)) << "it runs when set, and again when its time comes";
    scheduler.WakeTicker();
    ASSERT_TRUE(waitForRuns(3)) << "a wake-up runs it although it asked for no time";

    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_GE(runs[1] - runs[0], milliseconds(20)) << "not before the time it asked for";
    EXPECT_EQ(tickerThread, completionThread) << "one thread runs completions and the ticker";
    EXPECT_NE(tickerThread, std::this_thread::get_id());
}

// Its owner goes before the scheduler: once removed, the ticker neither runs nor is still
// running.
TEST(RealTimeScheduler, RemovingTheTickerWaitsForItsRunAndItRunsNoMore)
{
    RealTimeScheduler scheduler;
    std::mutex mutex;
    std::condition_variable changed;
    int runs = 0;
    bool release = false;
    bool removed = false;
    scheduler.SetTicker([&](Time) {
        std::unique_lock<std::mutex> lock(mutex);
        ++runs;
        changed.notify_all();
        // Holds the ticker inside its run until released. The wait gives up the mutex meanwhile,
        // so a removal that returned too early could set removed and be caught below.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        EXPECT_FALSE(removed) << "removal returned while the ticker ran";
        return Time::max();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return runs == 1; }));
    }
    std::thread remover([&] {
        // Blocks until the ticker's run ends, so it needs a thread of its own while the test's
        // thread sets release. The mutex is taken only afterwards: held across the call, it would
        // keep the ticker from finishing.
        scheduler.SetTicker(nullptr);
        std::lock_guard<std::mutex> lock(mutex);
        removed = true;
    });
    std::this_thread::sleep_for(milliseconds(20));
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    remover.join();

    scheduler.WakeTicker();
    std::atomic<bool> later{false};
    // Serves as a marker: it runs on the thread the ticker would use, 10 ms after the wake-up, so
    // a wrong extra run has had its chance to be counted.
    scheduler.Schedule(milliseconds(10), [&] { later = true; });
    while (!later) {
        std::this_thread::yield();
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(runs, 1) << "a removed ticker ran again";
}

// Up to one first poll the asking thread sleeps it out and completes before Schedule returns;
// anything longer is deferred to the real-time scheduler's own thread.
TEST(ShortWaitScheduler, CompletesShortWaitsOnTheAskingThreadAndDefersLongerOnes)
{
    // Declared first so that it is destroyed last, since the scheduler below passes its long waits
    // to it.
    RealTimeScheduler later;
    ShortWaitScheduler scheduler(later);
    EXPECT_TRUE(scheduler.Defers()) << "a long wait is deferred, so requests go pending first";

    // The last delay is the limit itself, which still counts as short.
    for (Duration delay : {Duration::zero(), Duration(std::chrono::microseconds(300)),
                           ShortWaitScheduler::kLongestWait}) {
        SCOPED_TRACE("delay " + std::to_string(delay.count()) + " ns");
        std::thread::id ranOn;
        Time scheduledAt = scheduler.Now();
        // This is not a system worker thread; on one of those a short completion is held until the
        // worker next waits.
        scheduler.Schedule(delay, [&] { ranOn = std::this_thread::get_id(); });
        EXPECT_EQ(ranOn, std::this_thread::get_id()) << "completed before Schedule returned";
        EXPECT_GE(scheduler.Now() - scheduledAt, delay) << "not before its time";
    }

    std::mutex mutex;
    std::condition_variable done;
    std::thread::id ranOn;
    Time scheduledAt = scheduler.Now();
    scheduler.Schedule(ShortWaitScheduler::kLongestWait + milliseconds(200), [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ranOn = std::this_thread::get_id();
        done.notify_all();
    });
    // Sleeping the delay out would take at least 200 ms, so a shorter time shows that it was
    // deferred.
    EXPECT_LT(scheduler.Now() - scheduledAt, milliseconds(200)) << "Schedule returned at once";
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10),
                              [&] { return ranOn != std::thread::id(); }));
    EXPECT_NE(ranOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace standin
