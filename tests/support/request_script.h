// Where a scripting double steps into the record-level companion's answers. The companion calls
// its script for every request: first as the request arrived, then for the answer, which the
// script may take from the device, give in the device's place, or change; and the script says
// which scheduler completes it. Without a script the companion answers everything itself.
// Runs on: both steps inside the companion's dispatch routine, on the sender's thread, at
// PASSIVE_LEVEL.
#pragma once

#include <functional>

#include "platform/runtime/completion_scheduler.h"
#include "devices/emulated/request_trace.h"
#include "standin/kernel.h"

namespace bulkscsi::test {

// What the companion finds in a request's current stack location.
struct Request {
    ULONG ioControlCode;
    PVOID argument;
};

// How a request ends: its final status, and what the trace reports of it. The trace's
// duration is how long after the dispatch the completion is due.
struct Answer {
    NTSTATUS status;
    device::RequestTrace trace;
};

struct ScriptedAnswer {
    Answer answer;
    // The scheduler that completes the request; nullptr for the companion's own.
    standin::CompletionScheduler *completer = nullptr;
};

class RequestScript {
public:
    // Carries the request out on the device and gives the device's answer.
    using DeviceAnswer = std::function<Answer()>;

    virtual ~RequestScript() = default;

    // Every request, inside the companion's dispatch routine, before anything is done with it.
    virtual void Received(PIRP irp) = 0;
    // The answer to complete the request with; called on the sender's thread.
    virtual ScriptedAnswer AnswerTo(const Request &request, const DeviceAnswer &device) = 0;
};

}  // namespace bulkscsi::test
