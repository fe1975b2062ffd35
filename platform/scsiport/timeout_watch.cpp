/*
 * Keeps, for each watched SRB, the timer tick at which it is late, and one shared tick at which
 * the hold after a reset ends. Late moves both forward, HoldEnded clears the hold, and Due names
 * the earliest tick still to act on. All of it runs under one mutex.
 */
#include "platform/scsiport/timeout_watch.h"

#include <algorithm>

namespace standin {

void TimeoutWatch::Watch(const SCSI_REQUEST_BLOCK *srb, uint64_t now)
{
    uint64_t seconds = srb->TimeOutValue;
    std::lock_guard<std::mutex> lock(mutex_);
    LateRequest request{srb->PathId, srb->Lun, srb->Cdb[0], srb->TimeOutValue};
    // The next tick counts as the first: with tick 10 next and a time-out of 3, the request is
    // late at tick 12.
    watched_[srb] = Watched{request, seconds, timer_.Next(now) + seconds - 1};
}

void TimeoutWatch::Forget(const SCSI_REQUEST_BLOCK *srb)
{
    std::lock_guard<std::mutex> lock(mutex_);
    watched_.erase(srb);
}

std::vector<LateRequest> TimeoutWatch::Late(uint64_t now)
{
    std::vector<LateRequest> resets;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &[srb, entry] : watched_) {
        if (entry.seconds == 0 || timer_.TimeOf(entry.lateTick) > now) {
            continue;
        }
        // Several late requests share one hold, which only grows: late at tick 12 holds until 16.
        // The request's own next time-out counts from its late tick, not from now, so a slow poll
        // does not shift it.
        holdEndTick_ = std::max(holdEndTick_, entry.lateTick + kResetHoldTicks);
        entry.lateTick += entry.seconds;
        ++resets_;
        resets.push_back(entry.request);
    }
    return resets;
}

bool TimeoutWatch::Holding(uint64_t now) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return holdEndTick_ != 0 && timer_.TimeOf(holdEndTick_) > now;
}

bool TimeoutWatch::HoldEnded(uint64_t now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Tick 0 means no hold, which is why clearing it makes the next call return false.
    if (holdEndTick_ == 0 || timer_.TimeOf(holdEndTick_) > now) {
        return false;
    }
    holdEndTick_ = 0;
    return true;
}

bool TimeoutWatch::Due(uint64_t &when) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    bool any = false;
    auto consider = [&](uint64_t tick) {
        uint64_t at = timer_.TimeOf(tick);
        when = any ? std::min(when, at) : at;
        any = true;
    };
    for (const auto &[srb, entry] : watched_) {
        if (entry.seconds != 0) {
            consider(entry.lateTick);
        }
    }
    if (holdEndTick_ != 0) {
        consider(holdEndTick_);
    }
    return any;
}

std::size_t TimeoutWatch::Resets() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return resets_;
}

}  // namespace standin
