/*
 * Under one mutex, a flag decides whether a completion is parked in a list or passed on; the inner
 * scheduler's Schedule is called outside that mutex.
 */
#include "devices/emulated/completion_gate.h"

#include <utility>

namespace device {

bool CompletionGate::Defers() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return holding_ || inner_.Defers();
}

void CompletionGate::Schedule(Duration delay, Completion completion)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (holding_) {
            // The delay is dropped: a completion due in 50 ms goes out with zero delay once
            // released.
            held_.push_back(std::move(completion));
            heldChanged_.notify_all();
            return;
        }
    }
    inner_.Schedule(delay, std::move(completion));
}

void CompletionGate::Hold()
{
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
}

void CompletionGate::Release()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared before the list is drained; the other order could strand a completion that
        // arrives in between.
        holding_ = false;
    }
    ReleaseHeld();
}

// The completions run without the lock held: completing a request may bring the next one.
void CompletionGate::ReleaseHeld()
{
    std::vector<Completion> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held.swap(held_);
    }
    for (Completion &completion : held) {
        inner_.Schedule(Duration::zero(), std::move(completion));
    }
}

bool CompletionGate::WaitForHeld(std::size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts what is held now, so a release before the wake-up lowers it again.
    return heldChanged_.wait_for(lock, limit, [&] { return held_.size() >= count; });
}

}  // namespace device
