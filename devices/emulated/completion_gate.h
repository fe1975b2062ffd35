// Stands between the companion and its scheduler and keeps the completions it is given while it
// holds: every request the companion answers through it stays pending with nobody to complete
// it, the way a hung device behaves. What it kept goes on to the scheduler behind it, due at
// once, when it is released, so that every request comes back. The simulator holds it to make
// the companion stop answering; the companion double holds the requests a test keeps back.
// (The companion's own StopAnswering keeps its requests until the companion is destroyed, too
// late for an adapter to hand back the SRBs queued behind them.)
// Runs on: Schedule on the submitter's thread; Release on the thread that releases it, which then
// hands what it kept to the scheduler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "devices/emulated/time.h"
#include "platform/runtime/completion_scheduler.h"

namespace device {

class CompletionGate final : public standin::CompletionScheduler {
public:
    explicit CompletionGate(standin::CompletionScheduler &inner) : inner_(inner) {}

    Time Now() const override { return inner_.Now(); }
    bool Defers() const override;
    void Schedule(Duration delay, Completion completion) override;

    void Hold();
    // Hands on what it kept and stops holding.
    void Release();
    // Hands on what it kept and goes on holding.
    void ReleaseHeld();
    // Waits, for at most `limit`, until it keeps this many completions; false if it does not.
    bool WaitForHeld(std::size_t count, std::chrono::milliseconds limit);

private:
    standin::CompletionScheduler &inner_;
    mutable std::mutex mutex_;
    std::condition_variable heldChanged_;
    bool holding_ = false;
    std::vector<Completion> held_;
};

}  // namespace device
