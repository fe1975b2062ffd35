// The port driver's own answer to a busy miniport, as on the target system: a queued request
// the miniport completes with SRB_STATUS_BUSY does not go back to its sender but waits for the
// next tick of the I/O timer, which sends it again, up to kRetries times. Only the answer after
// the last retry reaches the sender. The requests queued behind a busy one wait for it, as
// the requests for a busy unit do there.
// Runs on: the I/O timer's thread, at DISPATCH_LEVEL.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/scsiport/io_timer.h"
#include "platform/scsiport/port_request.h"

namespace standin {

class BusyRetry {
public:
    static constexpr unsigned kRetries = 20;

    explicit BusyRetry(IoTimer timer) : timer_(timer) {}

    // The miniport completed the request at that clock time: the request back when it goes to
    // its sender, nothing when the port driver keeps it to send again.
    std::optional<PortRequest> Answered(PortRequest request, uint64_t now);
    // The requests to send again by now, in the order they were answered.
    std::vector<PortRequest> TakeDue(uint64_t now);
    // The clock time of the next retry; false when none waits.
    bool Due(uint64_t &when) const;
    // A request waits to be sent again: the ones queued behind it wait for it.
    bool Waiting() const;

private:
    struct Parked {
        PortRequest request;
        uint64_t tick;  // of the I/O timer that sends it again
    };

    const IoTimer timer_;
    // Answers come from the routine's thread, retries from the clock's.
    mutable std::mutex mutex_;
    std::vector<Parked> waiting_;
    std::map<PSCSI_REQUEST_BLOCK, unsigned> retries_;  // of the requests not yet handed back
};

}  // namespace standin
