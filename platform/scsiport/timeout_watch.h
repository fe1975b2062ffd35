// The port driver's watch over the requests it queued to the miniport. A request the miniport
// holds past its time-out value makes the port driver reset its bus, once per time-out
// period, as the real port driver does; the request stays with the miniport, which completes
// it when the command behind it ends. A test's direct call is not watched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "standin/scsiport.h"

namespace standin {

class TimeoutWatch {
public:
    // From the hand-over at that clock time, with the SRB's time-out value and bus as they
    // were then.
    void Watch(const SCSI_REQUEST_BLOCK *srb, uint64_t now);
    void Forget(const SCSI_REQUEST_BLOCK *srb);
    // The bus of each request late by now, once per time-out period: each is a reset to make.
    std::vector<ULONG> Late(uint64_t now);
    std::size_t Resets() const;

private:
    struct Watched {
        ULONG pathId;
        uint64_t limit;      // microseconds; 0 is never late
        uint64_t lastReset;  // or the hand-over, before the first reset
    };

    // Watched from the thread handing over, released by the routine's, scanned by the clock's.
    mutable std::mutex mutex_;
    std::map<const SCSI_REQUEST_BLOCK *, Watched> watched_;
    std::size_t resets_ = 0;
};

}  // namespace standin
