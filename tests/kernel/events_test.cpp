// Events: the two kinds, polls and time-outs, real blocking across threads, and the verifier's
// checks on where and on what a thread waits.
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/runtime/irql.h"
#include "platform/runtime/virtual_time_scheduler.h"
#include "platform/kernel/model.h"
#include "tests/support/kernel_test.h"

namespace bulkscsi::test {
namespace {

using namespace std::chrono_literals;

NTSTATUS Wait(KEVENT &event, PLARGE_INTEGER timeout = nullptr)
{
    // A null time-out waits for as long as it takes. The wait is not alertable, so the tests see
    // STATUS_SUCCESS for a signalled event and STATUS_TIMEOUT for an expired time-out.
    return KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, timeout);
}

NTSTATUS Poll(KEVENT &event)
{
    // A pointer to zero means do not block, unlike a null pointer. A poll that succeeds is still a
    // wait, so it resets a synchronization event.
    LARGE_INTEGER zero{};
    return Wait(event, &zero);
}

// A relative time-out: negative, in 100-nanosecond ticks.
LARGE_INTEGER After(std::chrono::milliseconds delay)
{
    LARGE_INTEGER timeout{};
    // For 20 ms this is 20,000,000 ns / 100 = 200,000 ticks, stored as -200,000. The minus sign is
    // what makes the time-out relative.
    timeout.QuadPart = -std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count() / 100;
    return timeout;
}

using EventTest = KernelTest;

TEST_F(EventTest, NotificationStaysSignalledAndSynchronizationResetsOnTheWaitItSatisfies)
{
    struct Case {
        EVENT_TYPE type;
        NTSTATUS secondPoll;
    };
    // Two sets in a row do not add up: the first wait uses up the synchronization event's one
    // signal and the poll after it times out, while the notification event still answers
    // STATUS_SUCCESS.
    for (Case c : {Case{NotificationEvent, STATUS_SUCCESS}, Case{SynchronizationEvent, STATUS_TIMEOUT}}) {
        SCOPED_TRACE(c.type);
        KEVENT event;
        KeInitializeEvent(&event, c.type, FALSE);
        EXPECT_EQ(Poll(event), STATUS_TIMEOUT);
        EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
        EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 1) << "the previous state";
        EXPECT_EQ(Wait(event), STATUS_SUCCESS);
        EXPECT_EQ(Poll(event), c.secondPoll);
    }
}

TEST_F(EventTest, ClearAndReadState)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    KeClearEvent(&event);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    EXPECT_EQ(Poll(event), STATUS_TIMEOUT);
}

// An absolute time-out is a system time: 100-nanosecond ticks since 1601-01-01.
LARGE_INTEGER At(std::chrono::system_clock::time_point when)
{
    constexpr LONGLONG kTicksFrom1601To1970 = 116'444'736'000'000'000;
    auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
    LARGE_INTEGER timeout{};
    // The result is positive, which marks it as an absolute time. The offset is the 11,644,473,600
    // seconds between the two epochs, in ticks of 100 ns.
    timeout.QuadPart = sinceEpoch.count() / 100 + kTicksFrom1601To1970;
    return timeout;
}

TEST_F(EventTest, TimeoutExpiresWhenNothingSignals)
{
    for (bool absolute : {false, true}) {
        SCOPED_TRACE(absolute ? "absolute" : "relative");
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        // Taken before the time-out is worked out, so the measured span covers the whole delay.
        auto start = std::chrono::steady_clock::now();
        LARGE_INTEGER timeout = absolute ? At(std::chrono::system_clock::now() + 20ms) : After(20ms);
        EXPECT_EQ(Wait(event, &timeout), STATUS_TIMEOUT);
        // One millisecond less than the delay, as the absolute deadline comes from the system
        // clock and the span is measured on the steady clock.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 19ms);
    }
}

TEST_F(EventTest, WaiterBlocksUntilAnotherThreadSignals)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<bool> signalled{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(30ms);
        // Stored before the event is set. In the other order the waiter could wake and read false
        // although the wait had behaved correctly.
        signalled = true;
        KeSetEvent(&event, 0, FALSE);
    });
    EXPECT_EQ(Wait(event), STATUS_SUCCESS);
    EXPECT_TRUE(signalled) << "the wait returned before the event was set";
    setter.join();
}

TEST_F(EventTest, SynchronizationEventReleasesOneWaiterPerSet)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> released{0};
    auto waiter = [&] {
        Wait(event);
        ++released;
    };
    std::thread first(waiter);
    std::thread second(waiter);
    // The set may come before either thread waits; the event then stays signalled until the first
    // of them takes it.
    KeSetEvent(&event, 0, FALSE);
    while (released < 1) {
        std::this_thread::yield();
    }
    // Leaves time for a second waiter to get through wrongly before the count is checked.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    // The second set must follow the first release. Two sets with no wait between them would count
    // as one, and one of the joins below would never return.
    KeSetEvent(&event, 0, FALSE);
    first.join();
    second.join();
    EXPECT_EQ(released, 2);
}

TEST_F(EventTest, WaitAtRaisedIrqlIsReportedUnlessItOnlyPolls)
{
    KEVENT event;
    // The event starts signalled, so the waits below succeed at raised IRQL without blocking.
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    LARGE_INTEGER shortWait = After(1ms);
    standin::ScopedIrql raised(DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);

    EXPECT_EQ(Poll(event), STATUS_SUCCESS);
    EXPECT_TRUE(TakeFindings().empty()) << "a zero time-out may poll at any level";

    // Both time-outs allow a wait to block, and that alone is reported, even though the signalled
    // event satisfies each wait at once. DISPATCH_LEVEL is 2, hence the level in the finding's
    // text.
    for (PLARGE_INTEGER timeout : {static_cast<PLARGE_INTEGER>(nullptr), &shortWait}) {
        EXPECT_EQ(Wait(event, timeout), STATUS_SUCCESS);
        auto findings = TakeFindings();
        ASSERT_EQ(findings.size(), 1u);
        EXPECT_EQ(findings[0].rule, standin::Rule::WaitAtRaisedIrql);
        EXPECT_EQ(findings[0].object, "event " + standin::DescribeAddress(&event) + " at IRQL 2");
    }
}

TEST_F(EventTest, WaitOnAnUninitialisedEventIsReported)
{
    // Filled with zeros but never passed to KeInitializeEvent. The wait has no time-out, yet it
    // returns an error instead of blocking.
    KEVENT zeroed{};
    EXPECT_EQ(Wait(zeroed), STATUS_INVALID_PARAMETER);
    auto findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::WaitOnNonEvent);
}

TEST_F(EventTest, WaitsAreCountedWhetherOrNotTheyBlock)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    EXPECT_EQ(standin::WaitsBegun(), 0u);
    Wait(event);
    Poll(event);
    EXPECT_EQ(standin::WaitsBegun(), 2u);
}

// A hand-driven clock for the waits' time-outs, given back when the test ends.
struct WaitClock {
    standin::VirtualTimeScheduler clock;
    WaitClock() { standin::UseWaitClock(&clock); }
    // The body runs before the clock member is destroyed, so the waits are never left with a dead
    // clock. Threads with timed waits should be joined before this.
    ~WaitClock() { standin::UseWaitClock(nullptr); }
};

// Waits until the other thread has begun a wait that nothing has satisfied yet.
void AwaitBlockedWait(std::size_t count = 1)
{
    // Tests for the exact number, so the caller has to name the total of blocked waits; with more
    // than that the loop would not end.
    while (standin::BlockedWaits() != count) {
        std::this_thread::yield();
    }
}

TEST_F(EventTest, TimeOutOnTheWaitClockPassesOnlyWhenThatClockGetsThere)
{
    WaitClock wait;
    standin::VirtualTimeScheduler &clock = wait.clock;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout = After(5000ms);
    // STATUS_PENDING stands for a wait that has not returned yet.
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread waiter([&] { result = Wait(event, &timeout); });
    // The wait has to have begun before the clock moves, so that its 5000 ms are counted from the
    // clock's starting point.
    AwaitBlockedWait();
    std::this_thread::sleep_for(20ms);
    // One millisecond short of the time-out; the later step of 1 ms makes 4999 + 1 = 5000 and lets
    // it expire.
    clock.AdvanceBy(4999ms);
    EXPECT_EQ(standin::BlockedWaits(), 1u) << "the real time that passed does not count";
    EXPECT_EQ(result, STATUS_PENDING);
    clock.AdvanceBy(1ms);
    waiter.join();
    EXPECT_EQ(result, STATUS_TIMEOUT);
    EXPECT_EQ(standin::BlockedWaits(), 0u);
}

TEST_F(EventTest, BlockedWaitsCountOnlyWaitsNothingHasSatisfied)
{
    // This clock is never advanced, so the timed wait cannot expire and only the set can end it.
    WaitClock clock;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout = After(1000ms);
    std::thread untimed([&] { Wait(event); });
    std::thread timed([&] { Wait(event, &timeout); });
    AwaitBlockedWait(2);
    // One set is enough for both threads because a notification event stays signalled.
    KeSetEvent(&event, 0, FALSE);
    EXPECT_EQ(standin::BlockedWaits(), 0u) << "satisfied as the event is set, before they wake";
    untimed.join();
    timed.join();
}

TEST_F(EventTest, SessionEndGivesTheRealClockBack)
{
    standin::VirtualTimeScheduler clock;
    // Installed without WaitClock, so that ending the session is the only thing that can remove
    // it.
    standin::UseWaitClock(&clock);
    session_.End();
    standin::KernelSession next(standin::Timing::HandDriven);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout = After(10ms);
    // The virtual clock is never advanced, so a wait still measured on it would hang here instead
    // of timing out.
    EXPECT_EQ(Wait(event, &timeout), STATUS_TIMEOUT) << "measured on the real clock again";
}

}  // namespace
}  // namespace bulkscsi::test
