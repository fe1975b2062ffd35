/*
 * Parks requests answered busy and counts their retries by SRB address. Answered either parks a
 * request or returns it, and TakeDue releases those whose tick has come. The count outlasts that
 * release, so it spans the repeated sends of one request.
 */
#include "platform/scsiport/busy_retry.h"

#include <algorithm>

namespace standin {

std::optional<PortRequest> BusyRetry::Answered(PortRequest request, uint64_t now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    PSCSI_REQUEST_BLOCK srb = request.srb;
    bool busy = SRB_STATUS(srb->SrbStatus) == SRB_STATUS_BUSY;
    // A new SRB starts at 0, so the 21st busy answer in a row goes back. The erase lets a reused
    // SRB address start afresh.
    if (!busy || retries_[srb] == kRetries) {
        retries_.erase(srb);
        return request;
    }
    ++retries_[srb];
    waiting_.push_back(Parked{std::move(request), timer_.Next(now)});
    return std::nullopt;
}

std::vector<PortRequest> BusyRetry::TakeDue(uint64_t now)
{
    std::vector<PortRequest> due;
    std::lock_guard<std::mutex> lock(mutex_);
    auto ready = [&](const Parked &waiting) { return timer_.TimeOf(waiting.tick) <= now; };
    for (Parked &waiting : waiting_) {
        if (ready(waiting)) {
            due.push_back(std::move(waiting.request));
        }
    }
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), ready), waiting_.end());
    return due;
}

bool BusyRetry::Waiting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !waiting_.empty();
}

bool BusyRetry::Due(uint64_t &when) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.empty()) {
        return false;
    }
    // The front is the earliest as long as answers are parked in clock order.
    when = timer_.TimeOf(waiting_.front().tick);
    return true;
}

}  // namespace standin
