/*
 * Holds one SRB with its data and sense buffers and follows it from preparation to completion.
 * Prepare fills the SRB, Submit hands it to the adapter, and the completion callback records the
 * times and wakes a waiter. A mutex guards the done flag and the times, since completion may come
 * on another thread. A slot must not be prepared again until its SRB has come back.
 */
#include "classdriver/request_slot.h"

#include <algorithm>
#include <cstring>

namespace classdriver {
namespace {

// None leaves the switch and shares the final return, so a request without data gets its flag
// there.
ULONG SrbFlagsOf(Direction direction)
{
    switch (direction) {
    case Direction::In: return SRB_FLAGS_DATA_IN;
    case Direction::Out: return SRB_FLAGS_DATA_OUT;
    case Direction::Both: return SRB_FLAGS_UNSPECIFIED_DIRECTION;
    case Direction::None: break;
    }
    return SRB_FLAGS_NO_DATA_TRANSFER;
}

}  // namespace

// Requests are taken to be served one after another, so service begins at the later of the submit
// and the previous completion. Submitted at 100 with the last completion at 250, a request done at
// 400 started at 250. The final minimum keeps a start from lying after its own completion when
// completions are reported out of order.
std::uint64_t ServiceTimeline::StartOf(std::uint64_t submittedAt, std::uint64_t completedAt)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t started = std::max(submittedAt, lastCompletion_);
    lastCompletion_ = completedAt;
    return std::min(started, completedAt);
}

RequestSlot::RequestSlot(ULONG dataCapacity)
    : srb_(sizeof(SCSI_REQUEST_BLOCK)), data_(std::max<ULONG>(dataCapacity, 1)),
      sense_(sizeof(SENSE_DATA))
{
}

void RequestSlot::Prepare(const UnitAddress &unit, const SrbShape &shape)
{
    SCSI_REQUEST_BLOCK &srb = Srb();
    std::memset(&srb, 0, sizeof srb);
    // Clearing the sense buffer keeps an earlier attempt's sense from being read as this one's.
    std::memset(sense_.data(), 0, sense_.size());
    const Cdb &cdb = shape.cdb;
    ULONG length = shape.length;
    cdb_ = cdb;
    srb.Length = sizeof srb;
    srb.Function = shape.function;
    srb.PathId = unit.pathId;
    srb.TargetId = unit.targetId;
    srb.Lun = unit.lun;
    srb.CdbLength = cdb.length;
    std::memcpy(srb.Cdb, cdb.bytes.data(), cdb.bytes.size());
    srb.SrbFlags = SrbFlagsOf(shape.direction) | shape.flags;
    srb.DataTransferLength = std::min<ULONG>(length, Capacity());
    srb.DataBuffer = length == 0 ? nullptr : data_.data();
    srb.SenseInfoBuffer = sense_.data();
    srb.SenseInfoBufferLength = static_cast<UCHAR>(sense_.size());
    srb.TimeOutValue = shape.timeoutSeconds;
    // Drops the previous request's hold on a lent buffer; the overload below sets lent_ only after
    // calling this.
    lent_.reset();
}

void RequestSlot::Prepare(const UnitAddress &unit, const SrbShape &shape, std::span<UCHAR> data,
                          SharedBuffer owner)
{
    Prepare(unit, shape);
    SCSI_REQUEST_BLOCK &srb = Srb();
    // The length is worked out again from the shape, because the limit is now the lent bytes and
    // not the slot's own capacity.
    srb.DataTransferLength = std::min<ULONG>(shape.length, static_cast<ULONG>(data.size()));
    srb.DataBuffer = srb.DataTransferLength == 0 ? nullptr : data.data();
    // Ownership lasts until the next Prepare, so the memory stays alive even if the caller has
    // given the request up.
    lent_ = std::move(owner);
}

void RequestSlot::Submit(standin::PortDriver &port, standin::PortAdapter &adapter,
                         std::shared_ptr<ServiceTimeline> timeline)
{
    {
        // All of this is set before the adapter gets the SRB, as completion may run before its
        // Submit returns. A `done_` left over from the last use would end the next wait at once.
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = false;
        submittedAt_ = port.Now();
    }
    resetsAtSubmit_ = adapter.ResetsOnTimeout();
    auto self = shared_from_this();
    // Capturing the slot and the timeline by shared pointer keeps both alive until the SRB comes
    // back; the port is captured by reference and must live that long.
    adapter.Submit(&Srb(), [self, timeline, &port](PSCSI_REQUEST_BLOCK) {
        self->Complete(port.Now(), *timeline);
    });
}

void RequestSlot::Complete(std::uint64_t completedAt, ServiceTimeline &timeline)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        startedAt_ = timeline.StartOf(submittedAt_, completedAt);
        completedAt_ = completedAt;
        // Set under the same lock as the times, so whoever sees the slot done also sees its final
        // times.
        done_ = true;
    }
    completed_.notify_all();
}

bool RequestSlot::Done() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
}

bool RequestSlot::WaitDone(std::chrono::microseconds limit) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a completion that came before the wait as well as spurious wake-ups; on
    // time-out the result is false.
    return completed_.wait_for(lock, limit, [this] { return done_; });
}

std::uint64_t RequestSlot::SubmittedAt() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return submittedAt_;
}

std::uint64_t RequestSlot::StartedAt() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return startedAt_;
}

std::uint64_t RequestSlot::CompletedAt() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return completedAt_;
}

}  // namespace classdriver
