/*
 * Holds waiting requests and decides when one may go out. TakeNext claims both the miniport's
 * readiness and the right to hand over; MarkReady gives back the first, HandedOver the second.
 */
#include "platform/scsiport/request_queue.h"

namespace standin {

void RequestQueue::Push(PortRequest request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(request));
}

void RequestQueue::PushFront(PortRequest request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_front(std::move(request));
}

std::optional<PortRequest> RequestQueue::TakeNext()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (handingOver_ || !ready_ || pending_.empty()) {
        return std::nullopt;
    }
    // Stays set even if the miniport asks for its next request during the handover, so another
    // thread cannot take one until HandedOver.
    handingOver_ = true;
    ready_ = false;
    PortRequest next = std::move(pending_.front());
    pending_.pop_front();
    return next;
}

void RequestQueue::HandedOver()
{
    std::lock_guard<std::mutex> lock(mutex_);
    handingOver_ = false;
}

void RequestQueue::HandedOverDirectly()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ready_ = false;
}

bool RequestQueue::MarkReady()
{
    std::lock_guard<std::mutex> lock(mutex_);
    bool wasReady = ready_;
    ready_ = true;
    return !wasReady;
}

}  // namespace standin
