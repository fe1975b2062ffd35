// The port driver's queue of requests for one adapter, and the miniport's readiness for the
// next one: a request is handed over only after the miniport has asked for it (NextRequest),
// and by one thread at a time, in the order the requests came.
// Runs on: the submitting thread, and the thread of the routine that asked for the next request
// (the timer's, after a poll).
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "platform/scsiport/port_request.h"

namespace standin {

class RequestQueue {
public:
    void Push(PortRequest request);
    // Ahead of every request waiting: one the port driver sends again.
    void PushFront(PortRequest request);
    // The next request to hand over, when the miniport is ready for one and no other thread is
    // handing one over; the caller hands it over and then calls HandedOver. The miniport is
    // not ready again until it asks.
    std::optional<PortRequest> TakeNext();
    void HandedOver();
    // A request went to the miniport past the queue (a test's direct call).
    void HandedOverDirectly();
    // NextRequest. False when the miniport was ready already: it asked twice for one request.
    bool MarkReady();

private:
    // The sending threads, the thread handing over and the routine asking for the next
    // request meet here.
    std::mutex mutex_;
    std::deque<PortRequest> pending_;
    bool ready_ = true;
    bool handingOver_ = false;
};

}  // namespace standin
