// The adapter's one timer. The miniport asks for its timer routine to run so many
// microseconds from now; a new request replaces the armed one, and zero microseconds cancels
// it. As on the target system, a request made inside a miniport routine takes effect when the
// routine has returned (the port driver's DPC sets the kernel timer then), counted from the
// kernel's interrupt time at that moment (the last tick), and the timer fires on the first tick
// of the kernel's clock at or after its due time (TimerExpiry; the tick in force then:
// platform/runtime/clock_tick.h).
// Runs on: Request on the thread in the miniport routine (DISPATCH_LEVEL); TakeEffect after it;
// Due and TakeDue on the real-time scheduler's thread in real time, or the thread that moves the
// hand-driven clock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "standin/scsiport.h"

namespace standin {

class AdapterTimer {
public:
    // Inside a routine: held until TakeEffect.
    void Request(PHW_TIMER routine, ULONG microseconds);
    // The routine that asked has returned: its last request arms (or cancels) the timer now.
    // False when nothing was asked.
    bool TakeEffect(uint64_t now);
    // The clock time the armed timer fires at; false when none is armed.
    bool Due(uint64_t &when) const;
    // The routine due by now, disarmed; nullptr when none is due.
    PHW_TIMER TakeDue(uint64_t now);
    bool Armed() const;

private:
    struct Asked {
        PHW_TIMER routine;
        ULONG microseconds;
    };

    // Asked for by the thread in a miniport routine, read and taken by the clock's thread.
    mutable std::mutex mutex_;
    std::optional<Asked> asked_;
    PHW_TIMER routine_ = nullptr;
    uint64_t due_ = 0;
};

}  // namespace standin
