// The medium of one removable unit: present and ready, ejected, or loading. After a load the
// unit answers "becoming ready" for a number of commands and a time, then reports "medium
// changed" once as a unit attention, then is ready.
// Runs on: whichever thread holds its unit's lock: a command's (the submitter of the transfer), or
// a scripted fault's (docs/time.md).
#pragma once

#include "devices/emulated/conditions.h"
#include "devices/emulated/time.h"

namespace device {

// How long a freshly loaded medium stays not ready: it is ready once both have passed, at least
// `commands` medium-access commands answered "becoming ready" and `time` since the load.
struct LoadDelay {
    unsigned commands = 1;
    Duration time{0};
};

// What a command asks of the medium before it may run.
struct MediumAccess {
    bool needsMedium;            // reads the medium or its geometry
    bool reportsUnitAttention;   // every command but INQUIRY and REQUEST SENSE (SPC-4)
};

class MediumState {
public:
    MediumState(bool present, LoadDelay delay);

    void Eject();
    // Inserts a medium at `now`; loading one that is already in changes nothing.
    void Load(Time now);
    bool Present() const { return phase_ != Phase::Ejected; }

    // The outcome a command meets before it runs: Good lets it run. Answering a unit attention
    // consumes it; answering "becoming ready" counts towards the load delay.
    Condition Admit(MediumAccess access, Time now);

private:
    enum class Phase { Ready, Ejected, Loading, ChangePending };

    bool LoadDelayOver(Time now) const;

    Phase phase_;
    LoadDelay delay_;
    Time loadedAt_{0};
    unsigned notReadyAnswers_ = 0;
};

}  // namespace device
