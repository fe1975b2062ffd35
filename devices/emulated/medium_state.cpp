/*
 * Steps the medium through ejected, loading, change pending and ready. Load starts the delay, and
 * no timer ends it: the next Admit call that finds it over moves the phase on.
 */
#include "devices/emulated/medium_state.h"

namespace device {

MediumState::MediumState(bool present, LoadDelay delay)
    : phase_(present ? Phase::Ready : Phase::Ejected), delay_(delay)
{
}

void MediumState::Eject() { phase_ = Phase::Ejected; }

void MediumState::Load(Time now)
{
    if (phase_ != Phase::Ejected) {
        return;
    }
    phase_ = Phase::Loading;
    loadedAt_ = now;
    notReadyAnswers_ = 0;
}

bool MediumState::LoadDelayOver(Time now) const
{
    return notReadyAnswers_ >= delay_.commands && now - loadedAt_ >= delay_.time;
}

Condition MediumState::Admit(MediumAccess access, Time now)
{
    // With the default delay of one command and no time, successive TEST UNIT READY commands after
    // a load get BecomingReady, MediumChanged and then Good.
    if (phase_ == Phase::Loading && LoadDelayOver(now)) {
        phase_ = Phase::ChangePending;
    }
    switch (phase_) {
    case Phase::Ejected:
        return access.needsMedium ? Condition::NoMedium : Condition::Good;
    case Phase::Loading:
        if (!access.needsMedium) {
            return Condition::Good;
        }
        ++notReadyAnswers_;
        return Condition::BecomingReady;
    case Phase::ChangePending:
        // The change stays pending until a command that may report it arrives.
        if (!access.reportsUnitAttention) {
            return Condition::Good;
        }
        phase_ = Phase::Ready;
        return Condition::MediumChanged;
    case Phase::Ready:
        break;
    }
    return Condition::Good;
}

}  // namespace device
