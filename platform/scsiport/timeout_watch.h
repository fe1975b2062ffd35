// The port driver's watch over the requests it queued to the miniport. Each request's time-out
// is counted in ticks of the I/O timer from its hand-over: the request still with the miniport
// at the TimeOutValue-th tick has timed out. Then the port driver resets the bus, as the real
// one does, and holds new requests back for four ticks; the request stays with the miniport,
// which completes it when the command behind it ends, and times out again a time-out period
// later. A test's direct call is not watched.
// Runs on: the I/O timer's thread, at DISPATCH_LEVEL; a hand-over on the submitting thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/scsiport/io_timer.h"
#include "standin/scsiport.h"

namespace standin {

// A request late by its time-out, as it was when it was handed over.
struct LateRequest {
    ULONG pathId;
    UCHAR lun;
    UCHAR operationCode;
    ULONG timeoutSeconds;
};

class TimeoutWatch {
public:
    static constexpr uint64_t kResetHoldTicks = 4;

    explicit TimeoutWatch(IoTimer timer) : timer_(timer) {}

    // From the hand-over at that clock time, with the SRB's time-out value, bus and command as
    // they were then.
    void Watch(const SCSI_REQUEST_BLOCK *srb, uint64_t now);
    void Forget(const SCSI_REQUEST_BLOCK *srb);
    // Each request that timed out by now: each is a reset of its bus to make, and starts the
    // hold.
    std::vector<LateRequest> Late(uint64_t now);
    // New requests wait while the hold after a reset lasts.
    bool Holding(uint64_t now) const;
    // True once, when the hold has ended by now: the waiting requests may go.
    bool HoldEnded(uint64_t now);
    // The clock time of the next tick that times a request out or ends the hold; false when
    // no tick has anything to do here.
    bool Due(uint64_t &when) const;
    std::size_t Resets() const;

private:
    struct Watched {
        LateRequest request;
        uint64_t seconds;   // the time-out value; 0 is never late
        uint64_t lateTick;  // the I/O timer tick it times out at
    };

    const IoTimer timer_;
    // Watched from the thread handing over, released by the routine's, scanned by the clock's.
    mutable std::mutex mutex_;
    std::map<const SCSI_REQUEST_BLOCK *, Watched> watched_;
    uint64_t holdEndTick_ = 0;
    std::size_t resets_ = 0;
};

}  // namespace standin
