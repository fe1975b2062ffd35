#include "platform/scsiport/timeout_watch.h"

namespace standin {

void TimeoutWatch::Watch(const SCSI_REQUEST_BLOCK *srb, uint64_t now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    watched_[srb] = Watched{srb->PathId, uint64_t{srb->TimeOutValue} * 1000000, now};
}

void TimeoutWatch::Forget(const SCSI_REQUEST_BLOCK *srb)
{
    std::lock_guard<std::mutex> lock(mutex_);
    watched_.erase(srb);
}

std::vector<ULONG> TimeoutWatch::Late(uint64_t now)
{
    std::vector<ULONG> resets;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &[srb, entry] : watched_) {
        // A request handed over after this scan's time was taken is not late yet.
        if (entry.limit == 0 || now < entry.lastReset) {
            continue;
        }
        if (now - entry.lastReset >= entry.limit) {
            entry.lastReset = now;
            ++resets_;
            resets.push_back(entry.pathId);
        }
    }
    return resets;
}

std::size_t TimeoutWatch::Resets() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return resets_;
}

}  // namespace standin
