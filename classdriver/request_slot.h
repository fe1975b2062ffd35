// One SRB of the class-driver model with its own data and sense buffers, all in system memory
// as the port driver requires, and the record of its trip through the port driver. A slot is
// reused for the SRBs of one command after another; the port driver's completion callback
// holds a share of it, so that an SRB given up on stays valid until the port hands it back.
// Its data may instead lie in a caller's buffer that the slot is lent, as a real class
// driver's SRB carries the request's own mapped buffer: then no byte is copied between the
// caller and the SRB, and the slot keeps a share of that buffer for as long as it does its own.
// Runs on: the class-driver model's thread; the completion on whichever thread the port driver
// hands the SRB back on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "classdriver/scsi_commands.h"
#include "platform/runtime/system_memory.h"
#include "platform/scsiport/port_driver.h"

namespace classdriver {

enum class Direction { None, In, Out, Both };

// What one SRB asks for, as the class driver fills it in.
struct SrbShape {
    UCHAR function = SRB_FUNCTION_EXECUTE_SCSI;
    Cdb cdb;
    Direction direction = Direction::None;
    ULONG length = 0;           // of the data buffer
    ULONG flags = 0;            // SRB flags beside the direction's
    ULONG timeoutSeconds = 0;   // 0: the class driver's own
};

// Where on the bus a logical unit sits.
struct UnitAddress {
    UCHAR pathId = 0;
    UCHAR targetId = 0;
    UCHAR lun = 0;
};

// The single-server queue's start times: a request starts when it is submitted or when the
// one before it completes, whichever is later. Shared by every slot of one adapter.
class ServiceTimeline {
public:
    std::uint64_t StartOf(std::uint64_t submittedAt, std::uint64_t completedAt);

private:
    std::mutex mutex_;
    std::uint64_t lastCompletion_ = 0;
};

// A caller's buffer in system memory that SRBs may carry themselves.
using SharedBuffer = std::shared_ptr<const standin::SystemBuffer>;

class RequestSlot : public std::enable_shared_from_this<RequestSlot> {
public:
    explicit RequestSlot(ULONG dataCapacity);

    ULONG Capacity() const { return static_cast<ULONG>(data_.size()); }
    SCSI_REQUEST_BLOCK &Srb() const { return *srb_.as<SCSI_REQUEST_BLOCK>(); }
    // The SRB's data, in the slot's own buffer or in the one it was lent.
    std::span<UCHAR> Data() const
    {
        return {static_cast<UCHAR *>(Srb().DataBuffer), Srb().DataTransferLength};
    }
    bool Lent() const { return lent_ != nullptr; }
    const Cdb &Command() const { return cdb_; }

    // Fills the SRB afresh for one request; its data buffer holds the shape's length.
    void Prepare(const UnitAddress &unit, const SrbShape &shape);
    // The same with the SRB's data in `data`, the shape's length of it, which lies in `owner`.
    void Prepare(const UnitAddress &unit, const SrbShape &shape, std::span<UCHAR> data,
                 SharedBuffer owner);
    // Hands the SRB to the port driver; the clock and the timeline date its trip.
    void Submit(standin::PortDriver &port, standin::PortAdapter &adapter,
                std::shared_ptr<ServiceTimeline> timeline);

    bool Done() const;
    // Real time: waits at most `limit` for the port driver to hand the SRB back.
    bool WaitDone(std::chrono::microseconds limit) const;
    // Port clock, microseconds: when it was submitted, when the adapter could start it, and
    // when it came back.
    std::uint64_t SubmittedAt() const;
    std::uint64_t StartedAt() const;
    std::uint64_t CompletedAt() const;
    // Resets the adapter had had when this SRB was submitted.
    std::size_t ResetsAtSubmit() const { return resetsAtSubmit_; }

private:
    void Complete(std::uint64_t completedAt, ServiceTimeline &timeline);

    standin::SystemBuffer srb_;
    standin::SystemBuffer data_;
    standin::SystemBuffer sense_;
    SharedBuffer lent_;
    Cdb cdb_;
    std::size_t resetsAtSubmit_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable completed_;
    bool done_ = true;
    std::uint64_t submittedAt_ = 0;
    std::uint64_t startedAt_ = 0;
    std::uint64_t completedAt_ = 0;
};

}  // namespace classdriver
