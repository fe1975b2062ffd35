// The short transfer completions a submitting thread holds for itself. A real host controller
// takes a transfer and returns at once, completing it later; the submitter may queue the next
// stage meanwhile. A thread that is known to wait for what it submits (a system worker thread
// running a work item) therefore takes the completion due within a short wait into its own list
// and runs it itself when it next waits in the kernel model, sleeping until each falls due, in
// due order: no hand-over to another thread, and no stage held back by the one before.
// What the thread still holds when it stops waiting for it (its work item ends) goes to the
// scheduler the completion would have gone to otherwise, at the same due time, so that nothing
// stays pending.
// Runs on: each thread its own list; the completions on that thread, at PASSIVE_LEVEL.
#pragma once

#include <chrono>
#include <optional>

#include "platform/runtime/completion_scheduler.h"

namespace standin {

using SteadyTime = std::chrono::steady_clock::time_point;

// While one lives, the calling thread holds the short completions it is given; nested ones
// share the outermost. When the outermost ends, what is still held goes to its fallback.
class CompletionHold {
public:
    CompletionHold();
    ~CompletionHold();
    CompletionHold(const CompletionHold &) = delete;
    CompletionHold &operator=(const CompletionHold &) = delete;
};

// True when the calling thread holds completions for itself: inside a CompletionHold, at
// PASSIVE_LEVEL (a thread at a raised level must not sleep them out).
bool HoldsCompletions();
// Takes a completion due at `due` into the calling thread's list; `fallback` runs it instead if
// the thread's hold ends first. Only where HoldsCompletions() is true.
void Hold(SteadyTime due, CompletionScheduler::Completion completion,
          CompletionScheduler &fallback);
// When the calling thread's earliest held completion falls due, if it holds any.
std::optional<SteadyTime> NextHeldDue();
// The calling thread's earliest held completion, taken from its list, if it is due now: the
// caller runs it (and it may hold further completions).
std::optional<CompletionScheduler::Completion> TakeHeldDue();

}  // namespace standin
