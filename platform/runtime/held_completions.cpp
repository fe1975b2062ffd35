#include "platform/runtime/held_completions.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

#include "platform/runtime/irql.h"
#include "platform/runtime/timer_slack.h"

namespace standin {
namespace {

struct Held {
    CompletionScheduler::Completion completion;
    CompletionScheduler *fallback;
};

// Earliest first; a multimap keeps completions due at the same time in the order they came.
struct ThreadHold {
    int depth = 0;
    std::multimap<SteadyTime, Held> held;
};

thread_local ThreadHold hold;

// The rest of the wait each one has left, on its fallback's clock.
void HandOver()
{
    std::multimap<SteadyTime, Held> held = std::exchange(hold.held, {});
    SteadyTime now = std::chrono::steady_clock::now();
    for (auto &[due, entry] : held) {
        Duration left = std::chrono::duration_cast<Duration>(due - now);
        entry.fallback->Schedule(std::max(left, Duration::zero()), std::move(entry.completion));
    }
}

}  // namespace

CompletionHold::CompletionHold() { ++hold.depth; }

CompletionHold::~CompletionHold()
{
    if (--hold.depth == 0) {
        HandOver();
    }
}

bool HoldsCompletions() { return hold.depth > 0 && CurrentIrql() == PASSIVE_LEVEL; }

void Hold(SteadyTime due, CompletionScheduler::Completion completion,
          CompletionScheduler &fallback)
{
    if (!HoldsCompletions()) {
        throw std::logic_error("a completion is held on a thread that does not wait for it; "
                               "hold only where HoldsCompletions() says so");
    }
    // The thread sleeps these out: it keeps real time now, as the scheduler's own thread does.
    UseFineTimerSlack();
    hold.held.emplace(due, Held{std::move(completion), &fallback});
}

std::optional<SteadyTime> NextHeldDue()
{
    if (hold.held.empty()) {
        return std::nullopt;
    }
    return hold.held.begin()->first;
}

std::optional<CompletionScheduler::Completion> TakeHeldDue()
{
    if (hold.held.empty() || hold.held.begin()->first > std::chrono::steady_clock::now()) {
        return std::nullopt;
    }
    auto node = hold.held.extract(hold.held.begin());
    return std::move(node.mapped().completion);
}

}  // namespace standin
