// Events and waiting. Events live in driver memory (stacks, the adapter extension), so the
// model keeps no record of them: one dispatcher lock guards every event's SignalState, and one
// condition variable wakes every waiting thread to look at its own event again. A worker fiber
// that waits hands its thread back instead, and the dispatcher wakes it by name when its event
// is signalled or its time-out passes. Time-outs run on the real clock, or on a host clock that
// a hand-driven world moves.
// Runs on: KeSetEvent and KeClearEvent on any thread or fiber, up to DISPATCH_LEVEL (a completion
// routine's); KeWaitForSingleObject on the waiter's thread or fiber, at PASSIVE_LEVEL unless it
// only polls.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/runtime/driver_call.h"
#include "platform/runtime/held_completions.h"
#include "platform/runtime/irql.h"
#include "platform/runtime/verifier.h"
#include "platform/kernel/internal.h"

namespace standin {
namespace {

constexpr UCHAR kEventSize = sizeof(KEVENT) / sizeof(LONG);

using Ticks = std::chrono::duration<LONGLONG, std::ratio<1, 10'000'000>>;

// When a wait with a time-out gives up: on the real clock, or on the wait clock's.
struct Deadline {
    std::optional<std::chrono::steady_clock::time_point> real;
    std::optional<Time> onClock;
};

// A thread inside KeWaitForSingleObject, as the dispatcher sees it.
struct ActiveWait {
    const KEVENT *event;
    Deadline deadline;
    Fiber *fiber = nullptr;  // the worker fiber waiting; nullptr for a thread
};

struct Dispatcher {
    std::mutex mutex;
    std::condition_variable signal;
    std::atomic<std::size_t> waits{0};
    std::vector<const ActiveWait *> active;
    CompletionScheduler *clock = nullptr;
};

Dispatcher &TheDispatcher()
{
    static Dispatcher dispatcher;
    return dispatcher;
}

bool Passed(const Deadline &deadline, const CompletionScheduler *clock)
{
    if (deadline.real) {
        return std::chrono::steady_clock::now() >= *deadline.real;
    }
    return deadline.onClock && clock != nullptr && clock->Now() >= *deadline.onClock;
}

// Under the dispatcher lock: every waiting thread looks again, and the waiting fibers the
// predicate picks are woken.
template <typename Picks>
void WakeWaiters(Dispatcher &dispatcher, Picks picks)
{
    for (const ActiveWait *wait : dispatcher.active) {
        if (wait->fiber != nullptr && picks(*wait)) {
            detail::WakeWorker(wait->fiber);
        }
    }
    dispatcher.signal.notify_all();
}

bool IsInitialisedEvent(const KEVENT &event)
{
    return event.Header.Size == kEventSize &&
           (event.Header.Type == NotificationEvent || event.Header.Type == SynchronizationEvent);
}

// Between the platform's time origin (1601-01-01) and the host's (1970-01-01).
constexpr LONGLONG kTicksFrom1601To1970 = 116'444'736'000'000'000;

// A time-out is relative when negative and an absolute system time when positive, both in
// 100-nanosecond ticks: how long from now. nullopt: too far away to matter, wait as without a
// time-out.
std::optional<Ticks> FromNow(LONGLONG timeout, const CompletionScheduler *clock)
{
    Ticks fromNow{};
    if (timeout < 0) {
        if (timeout == std::numeric_limits<LONGLONG>::min()) {
            return std::nullopt;
        }
        fromNow = Ticks{-timeout};
    } else if (clock != nullptr) {
        fromNow = Ticks{timeout} - std::chrono::duration_cast<Ticks>(clock->Now());
    } else {
        auto sinceEpoch = std::chrono::duration_cast<Ticks>(
            std::chrono::system_clock::now().time_since_epoch());
        fromNow = Ticks{timeout} - (sinceEpoch + Ticks{kTicksFrom1601To1970});
    }
    if (fromNow > std::chrono::duration_cast<Ticks>(std::chrono::hours{24 * 365})) {
        return std::nullopt;
    }
    return std::max(fromNow, Ticks{0});
}

// On the wait clock, a wake-up is scheduled for the deadline so that the waiter looks again
// when that clock gets there; it touches nothing but the dispatcher, which outlives it.
Deadline DeadlineOf(const LARGE_INTEGER *timeout, CompletionScheduler *clock)
{
    Deadline deadline;
    if (timeout == nullptr) {
        return deadline;
    }
    std::optional<Ticks> fromNow = FromNow(timeout->QuadPart, clock);
    if (!fromNow) {
        return deadline;
    }
    auto delay = std::chrono::duration_cast<Duration>(*fromNow);
    if (clock == nullptr) {
        deadline.real = std::chrono::steady_clock::now() + delay;
        return deadline;
    }
    deadline.onClock = clock->Now() + delay;
    clock->Schedule(delay, [] {
        Dispatcher &dispatcher = TheDispatcher();
        std::lock_guard<std::mutex> lock(dispatcher.mutex);
        WakeWaiters(dispatcher, [&dispatcher](const ActiveWait &wait) {
            return Passed(wait.deadline, dispatcher.clock);
        });
    });
    return deadline;
}

// A waiting thread sleeps until the dispatcher wakes it, its deadline on the real clock, or the
// time its earliest held completion falls due.
void SleepThread(std::unique_lock<std::mutex> &lock, const Deadline &deadline)
{
    Dispatcher &dispatcher = TheDispatcher();
    std::optional<SteadyTime> until = deadline.real;
    if (std::optional<SteadyTime> held = NextHeldDue()) {
        until = std::min(until.value_or(*held), *held);
    }
    if (until) {
        dispatcher.signal.wait_until(lock, *until);
    } else {
        dispatcher.signal.wait(lock);
    }
}

// A thread runs the completions it holds as each falls due, without the dispatcher lock: they
// signal events. True when one ran.
bool RunHeldCompletion(std::unique_lock<std::mutex> &lock)
{
    std::optional<CompletionScheduler::Completion> due = TakeHeldDue();
    if (!due) {
        return false;
    }
    lock.unlock();
    (*due)();
    lock.lock();
    return true;
}

// Blocks until the event is signalled or the deadline passes; true when signalled. A worker
// fiber hands its thread back until the dispatcher names it again. The thread that runs the
// worker fibers, waiting outside them (a plug-and-play request that waits for the requests
// inside a driver to come out, say), runs each that can go on first: what it waits for may be
// one of them going on, and nothing else runs them. Any other thread sleeps, running the
// completions it holds as they fall due: what it waits for may be one of them.
bool WaitSignalled(std::unique_lock<std::mutex> &lock, const ActiveWait &wait)
{
    Dispatcher &dispatcher = TheDispatcher();
    auto signalled = [&wait] { return wait.event->Header.SignalState != 0; };
    while (!signalled() && !Passed(wait.deadline, dispatcher.clock)) {
        if (wait.fiber != nullptr) {
            lock.unlock();
            detail::SleepWorker();
            lock.lock();
            continue;
        }
        if (detail::RunsWorkerFibers()) {
            lock.unlock();
            bool ran = RunWorkerFibers();
            lock.lock();
            if (ran || signalled() || detail::WorkerFiberReady()) {
                continue;
            }
        }
        if (RunHeldCompletion(lock)) {
            continue;
        }
        SleepThread(lock, wait.deadline);
    }
    return signalled();
}

thread_local std::size_t signalsSeen = 0;

}  // namespace

std::size_t WaitsBegun() { return TheDispatcher().waits; }

std::size_t SignalsSeenOnThisThread() { return signalsSeen; }

std::size_t BlockedWaits()
{
    Dispatcher &dispatcher = TheDispatcher();
    std::lock_guard<std::mutex> lock(dispatcher.mutex);
    return static_cast<std::size_t>(
        std::count_if(dispatcher.active.begin(), dispatcher.active.end(), [&](const ActiveWait *wait) {
            return wait->event->Header.SignalState == 0 && !Passed(wait->deadline, dispatcher.clock);
        }));
}

void UseWaitClock(CompletionScheduler *clock)
{
    Dispatcher &dispatcher = TheDispatcher();
    std::lock_guard<std::mutex> lock(dispatcher.mutex);
    dispatcher.clock = clock;
    dispatcher.signal.notify_all();
}

namespace detail {
void ResetEvents() { TheDispatcher().waits = 0; }

void ForgetFiberWaits()
{
    Dispatcher &dispatcher = TheDispatcher();
    std::lock_guard<std::mutex> lock(dispatcher.mutex);
    std::erase_if(dispatcher.active, [](const ActiveWait *wait) { return wait->fiber != nullptr; });
}
void ResetWaitClock() { UseWaitClock(nullptr); }
}  // namespace detail

}  // namespace standin

using namespace standin;

extern "C" VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
    Event->Header.Type = static_cast<UCHAR>(Type);
    Event->Header.Absolute = 0;
    Event->Header.Size = kEventSize;
    Event->Header.Inserted = 0;
    Event->Header.SignalState = State;
    Event->Header.WaitListHead.Flink = &Event->Header.WaitListHead;
    Event->Header.WaitListHead.Blink = &Event->Header.WaitListHead;
}

extern "C" LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN)
{
    Dispatcher &dispatcher = TheDispatcher();
    std::lock_guard<std::mutex> lock(dispatcher.mutex);
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    WakeWaiters(dispatcher, [Event](const ActiveWait &wait) { return wait.event == Event; });
    return previous;
}

extern "C" VOID NTAPI KeClearEvent(PRKEVENT Event)
{
    std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
    Event->Header.SignalState = 0;
}

extern "C" LONG NTAPI KeReadStateEvent(PRKEVENT Event)
{
    std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
    signalsSeen += Event->Header.SignalState != 0 ? 1 : 0;
    return Event->Header.SignalState;
}

extern "C" NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE,
                                                BOOLEAN, PLARGE_INTEGER Timeout)
{
    Dispatcher &dispatcher = TheDispatcher();
    ++dispatcher.waits;
    if (!(Timeout != nullptr && Timeout->QuadPart == 0) && CurrentIrql() >= DISPATCH_LEVEL) {
        Verifier::Report(Rule::WaitAtRaisedIrql, "event " + DescribeAddress(Object) + " at IRQL " +
                             std::to_string(CurrentIrql()));
    }

    auto &event = *static_cast<PKEVENT>(Object);
    bool polls = Timeout != nullptr && Timeout->QuadPart == 0;
    CompletionScheduler *clock = nullptr;
    {
        std::lock_guard<std::mutex> lock(dispatcher.mutex);
        clock = dispatcher.clock;
    }
    Fiber *fiber = OnWorkerFiber() ? Fiber::Current() : nullptr;
    ActiveWait wait{&event, polls ? Deadline{} : DeadlineOf(Timeout, clock), fiber};
    // Nothing would wake a fiber when a real deadline passes.
    if (fiber != nullptr && wait.deadline.real) {
        throw std::logic_error("a work item on a worker fiber waits with a time-out, and no wait "
                               "clock runs time-outs: give the session one with UseWaitClock");
    }
    std::unique_lock<std::mutex> lock(dispatcher.mutex);
    if (!IsInitialisedEvent(event)) {
        lock.unlock();
        Verifier::Report(Rule::WaitOnNonEvent, "object " + DescribeAddress(Object));
        return STATUS_INVALID_PARAMETER;
    }
    bool signalled = event.Header.SignalState != 0;
    if (!signalled && !polls) {
        PlatformWait waiting;
        dispatcher.active.push_back(&wait);
        signalled = WaitSignalled(lock, wait);
        std::erase(dispatcher.active, &wait);
    }
    if (!signalled) {
        return STATUS_TIMEOUT;
    }
    ++signalsSeen;
    if (event.Header.Type == SynchronizationEvent) {
        event.Header.SignalState = 0;
    }
    return STATUS_SUCCESS;
}

// The level of the calling thread, as the port driver model raised it around a callback.
extern "C" KIRQL NTAPI KeGetCurrentIrql(VOID) { return CurrentIrql(); }
