// Completions waiting for their time, earliest first and in scheduling order among equals.
// Not synchronised: each scheduler guards its queue with its own lock.
// Runs on: whichever thread holds its scheduler's lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "platform/runtime/completion_scheduler.h"

namespace standin {

class TimedQueue {
public:
    void Push(Time due, CompletionScheduler::Completion completion)
    {
        entries_.emplace(Key{due, next_++}, std::move(completion));
    }

    std::size_t Size() const { return entries_.size(); }
    std::optional<Time> NextDue() const
    {
        return entries_.empty() ? std::nullopt : std::optional<Time>(entries_.begin()->first.due);
    }

    // The earliest completion if it is due by `now`.
    std::optional<std::pair<Time, CompletionScheduler::Completion>> PopDue(Time now)
    {
        if (entries_.empty() || entries_.begin()->first.due > now) {
            return std::nullopt;
        }
        auto node = entries_.extract(entries_.begin());
        return std::make_pair(node.key().due, std::move(node.mapped()));
    }

private:
    struct Key {
        Time due;
        std::uint64_t sequence;
        bool operator<(const Key &other) const
        {
            return due != other.due ? due < other.due : sequence < other.sequence;
        }
    };

    std::map<Key, CompletionScheduler::Completion> entries_;
    std::uint64_t next_ = 0;
};

}  // namespace standin
