// Stands between the companion and its scheduler, so that the simulator can make the companion
// stop answering and, when the run ends, answer again: while the gate holds, every request the
// companion takes stays pending with nobody to complete it, the way a hung device behaves.
// Release hands what it kept on, due at once, so that every request comes back before the
// world is taken down. (The companion's own StopAnswering keeps its requests until the
// companion is destroyed, too late for the adapter to hand back the SRBs queued behind them.)
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "companion/completion_scheduler.h"

namespace sim {

class CompletionGate final : public companion::CompletionScheduler {
public:
    explicit CompletionGate(companion::CompletionScheduler &inner) : inner_(inner) {}

    companion::Time Now() const override { return inner_.Now(); }
    bool Defers() const override;
    void Schedule(companion::Duration delay, Completion completion) override;

    void Hold();
    void Release();
    std::size_t Held() const;

private:
    companion::CompletionScheduler &inner_;
    mutable std::mutex mutex_;
    bool holding_ = false;
    std::vector<Completion> held_;
};

}  // namespace sim
