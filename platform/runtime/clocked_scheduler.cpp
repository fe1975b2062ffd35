#include "platform/runtime/clocked_scheduler.h"

namespace standin {

void ClockedScheduler::Schedule(Duration delay, Completion completion)
{
    std::lock_guard<std::mutex> lock(mutex_);
    QueueLocked(delay, std::move(completion));
}

void ClockedScheduler::QueueLocked(Duration delay, Completion completion)
{
    queue_.emplace(Key{NowLocked() + delay, next_++}, std::move(completion));
}

std::optional<Time> ClockedScheduler::NextDue() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return NextDueLocked();
}

std::size_t ClockedScheduler::Waiting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

std::optional<Time> ClockedScheduler::NextDueLocked() const
{
    return queue_.empty() ? std::nullopt : std::optional<Time>(queue_.begin()->first.due);
}

std::optional<ClockedScheduler::Due> ClockedScheduler::PopDueLocked(Time horizon)
{
    if (queue_.empty() || queue_.begin()->first.due > horizon) {
        return std::nullopt;
    }
    auto node = queue_.extract(queue_.begin());
    return Due{node.key().due, std::move(node.mapped())};
}

}  // namespace standin
