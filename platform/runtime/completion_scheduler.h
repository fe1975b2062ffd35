// When a request completes: whoever answers it (the USB bus model, the record-level companion)
// asks a scheduler to run the completion after its delay. A scheduler either runs it at once on
// the calling thread, so that the dispatch routine completes the request itself, or defers it,
// so that the dispatch routine marks the request pending and the completion runs later on the
// scheduler's own terms. The members of the family are listed in docs/time.md.
// Runs on: Schedule from any thread, at the caller's IRQL; which thread runs a completion is
// each member's to say.
#pragma once

#include <functional>

#include "platform/runtime/clock.h"

namespace standin {

class CompletionScheduler {
public:
    using Completion = std::function<void()>;

    virtual ~CompletionScheduler() = default;

    // The scheduler's clock, counted from its start.
    virtual Time Now() const = 0;
    // True when Schedule returns before the completion has run.
    virtual bool Defers() const = 0;
    // Runs the completion once the delay has passed, completions due at the same time in the
    // order they were scheduled. Safe from any thread.
    virtual void Schedule(Duration delay, Completion completion) = 0;
};

}  // namespace standin
