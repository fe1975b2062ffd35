/*
 * Passes completions on to the inner scheduler, or keeps them in a list while the gate holds; one
 * mutex guards both the flag and the list.
 */
#include "sim/completion_gate.h"

namespace sim {

bool CompletionGate::Defers() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return holding_ || inner_.Defers();
}

void CompletionGate::Schedule(companion::Duration delay, Completion completion)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (holding_) {
            held_.push_back(std::move(completion));
            return;
        }
    }
    // Called with the lock dropped, since a completion that came back into the gate from here
    // would deadlock on the mutex.
    inner_.Schedule(delay, std::move(completion));
}

void CompletionGate::Hold()
{
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
}

void CompletionGate::Release()
{
    std::vector<Completion> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = false;
        held.swap(held_);
    }
    for (Completion &completion : held) {
        // The delay first asked for was not kept, so zero is passed, in the order the completions
        // were taken.
        inner_.Schedule(companion::Duration::zero(), std::move(completion));
    }
}

std::size_t CompletionGate::Held() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
}

}  // namespace sim
