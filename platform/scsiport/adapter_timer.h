// The adapter's one timer. The miniport asks for its timer routine to run so many
// microseconds from now; a new request replaces the armed one, and zero microseconds cancels
// it. The port driver's clock runs the routine once it is due.
#pragma once

#include <cstdint>
#include <mutex>

#include "standin/scsiport.h"

namespace standin {

class AdapterTimer {
public:
    void Request(PHW_TIMER routine, ULONG microseconds, uint64_t now);
    // The clock time the armed timer is due at; false when none is armed.
    bool Due(uint64_t &when) const;
    // The routine due by now, disarmed; nullptr when none is due.
    PHW_TIMER TakeDue(uint64_t now);
    bool Armed() const;

private:
    // Armed by the thread in a miniport routine, read and taken by the clock's thread.
    mutable std::mutex mutex_;
    PHW_TIMER routine_ = nullptr;
    uint64_t due_ = 0;
};

}  // namespace standin
