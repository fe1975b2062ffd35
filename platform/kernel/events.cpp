// Events and waiting. Events live in driver memory (stacks, the adapter extension), so the
// model keeps no record of them: one dispatcher lock guards every event's SignalState, and one
// condition variable wakes every waiter to look at its own event again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>

#include "platform/host/irql.h"
#include "platform/host/verifier.h"
#include "platform/kernel/internal.h"

namespace standin {
namespace {

constexpr UCHAR kEventSize = sizeof(KEVENT) / sizeof(LONG);

struct Dispatcher {
    std::mutex mutex;
    std::condition_variable signal;
    std::atomic<std::size_t> waits{0};
};

Dispatcher &TheDispatcher()
{
    static Dispatcher dispatcher;
    return dispatcher;
}

bool IsInitialisedEvent(const KEVENT &event)
{
    return event.Header.Size == kEventSize &&
           (event.Header.Type == NotificationEvent || event.Header.Type == SynchronizationEvent);
}

using Ticks = std::chrono::duration<LONGLONG, std::ratio<1, 10'000'000>>;

// Between the platform's time origin (1601-01-01) and the host's (1970-01-01).
constexpr LONGLONG kTicksFrom1601To1970 = 116'444'736'000'000'000;

// A time-out is relative when negative and an absolute system time when positive, both in
// 100-nanosecond ticks. nullopt: too far away to matter, wait as without a time-out.
std::optional<std::chrono::steady_clock::time_point> DeadlineOf(LONGLONG timeout)
{
    Ticks fromNow{};
    if (timeout < 0) {
        if (timeout == std::numeric_limits<LONGLONG>::min()) {
            return std::nullopt;
        }
        fromNow = Ticks{-timeout};
    } else {
        auto sinceEpoch = std::chrono::duration_cast<Ticks>(
            std::chrono::system_clock::now().time_since_epoch());
        fromNow = Ticks{timeout} - (sinceEpoch + Ticks{kTicksFrom1601To1970});
    }
    if (fromNow > std::chrono::duration_cast<Ticks>(std::chrono::hours{24 * 365})) {
        return std::nullopt;
    }
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(fromNow);
}

// Blocks until the event is signalled or the deadline passes; true when signalled.
bool WaitSignalled(std::unique_lock<std::mutex> &lock, KEVENT &event, PLARGE_INTEGER timeout)
{
    auto signalled = [&event] { return event.Header.SignalState != 0; };
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout != nullptr) {
        if (timeout->QuadPart == 0) {
            return signalled();
        }
        deadline = DeadlineOf(timeout->QuadPart);
    }
    if (!deadline) {
        TheDispatcher().signal.wait(lock, signalled);
        return true;
    }
    return TheDispatcher().signal.wait_until(lock, *deadline, signalled);
}

}  // namespace

std::size_t WaitsBegun() { return TheDispatcher().waits; }

namespace detail {
void ResetEvents() { TheDispatcher().waits = 0; }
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
    dispatcher.signal.notify_all();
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
    return Event->Header.SignalState;
}

extern "C" NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE,
                                                BOOLEAN, PLARGE_INTEGER Timeout)
{
    Dispatcher &dispatcher = TheDispatcher();
    ++dispatcher.waits;
    bool polls = Timeout != nullptr && Timeout->QuadPart == 0;
    if (!polls && CurrentIrql() >= DISPATCH_LEVEL) {
        Verifier::Report(Rule::WaitAtRaisedIrql, "event " + DescribeAddress(Object) + " at IRQL " +
                             std::to_string(CurrentIrql()));
    }

    auto &event = *static_cast<PKEVENT>(Object);
    std::unique_lock<std::mutex> lock(dispatcher.mutex);
    if (!IsInitialisedEvent(event)) {
        lock.unlock();
        Verifier::Report(Rule::WaitOnNonEvent, "object " + DescribeAddress(Object));
        return STATUS_INVALID_PARAMETER;
    }
    if (!WaitSignalled(lock, event, Timeout)) {
        return STATUS_TIMEOUT;
    }
    if (event.Header.Type == SynchronizationEvent) {
        event.Header.SignalState = 0;
    }
    return STATUS_SUCCESS;
}

// The level of the calling thread, as the port driver model raised it around a callback.
extern "C" KIRQL NTAPI KeGetCurrentIrql(VOID) { return CurrentIrql(); }
