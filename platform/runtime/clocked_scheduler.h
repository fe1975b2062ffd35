// The clocked members of the scheduler family: a clock and the completions waiting on it,
// earliest first and in scheduling order among equals. The real-time scheduler's clock is the
// host's steady clock and its own thread runs what falls due; the virtual-time scheduler's
// clock moves only when whoever drives the world moves it, and that thread runs what falls due.
// Runs on: Schedule from any thread; what falls due on the thread each member names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/completion_scheduler.h"

namespace standin {

class ClockedScheduler : public CompletionScheduler {
public:
    bool Defers() const override { return true; }
    void Schedule(Duration delay, Completion completion) override;

    // When the next completion falls due, if any is waiting.
    std::optional<Time> NextDue() const;
    std::size_t Waiting() const;

protected:
    using Due = std::pair<Time, Completion>;

    // The clock, read with the lock held.
    virtual Time NowLocked() const = 0;
    void QueueLocked(Duration delay, Completion completion);
    // The earliest completion if it is due by `horizon`, taken from the queue.
    std::optional<Due> PopDueLocked(Time horizon);
    std::optional<Time> NextDueLocked() const;

    mutable std::mutex mutex_;

private:
    struct Key {
        Time due;
        std::uint64_t sequence;
        bool operator<(const Key &other) const
        {
            return due != other.due ? due < other.due : sequence < other.sequence;
        }
    };

    std::map<Key, Completion> queue_;
    std::uint64_t next_ = 0;
};

}  // namespace standin
