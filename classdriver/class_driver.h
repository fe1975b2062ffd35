// The class-driver model: it uses the adapter the way the target system's disk class driver
// was seen to. After the port driver's bus scan it brings up each logical unit: a disk in the
// order the target's class driver started one (INQUIRY for 36 bytes, READ CAPACITY, two reads
// of the first block, READ CAPACITY, MODE SENSE(6) for 192 bytes that the stick refuses,
// INQUIRY for 255 bytes three times, two more such MODE SENSE(6), then the one for every page
// that tells write protection), any other unit with INQUIRY, TEST UNIT READY, READ CAPACITY and
// MODE SENSE; becoming ready and unit attentions are retried. It then asks a disk's miniport for
// its identify data and allows a removable unit's medium to be removed. It reads and writes with
// an autosense buffer on every SRB, split at the adapter's MaximumTransferLength and several
// SRBs deep in the port driver's queue, and looks at a removable unit's medium with TEST UNIT
// READY once a second, and at any unit's that has none (or that the device does not have yet)
// until it comes up. A unit attention is retried, and the capacity is not read again for it;
// a missing medium is looked for again before the next use. A busy answer is sent again after
// a pause. Every SRB carries a time-out, so that a request the adapter holds makes the port
// driver reset the bus, as the real port driver does; after a bounded number of resets the
// model gives the request up and reports the adapter hung. At shutdown it asks each disk to
// write back its cache; it sends no SHUTDOWN or FLUSH request function.
//
// One thread uses a model at a time. With the port driver's hand-driven clock that thread
// also moves time (see PortTime).
// Runs on: the driving thread, at PASSIVE_LEVEL; with a hand-driven clock that thread also moves
// time while it waits (port_time.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "classdriver/port_time.h"
#include "classdriver/request_slot.h"
#include "classdriver/retry_policy.h"
#include "classdriver/scsi_commands.h"
#include "classdriver/sense.h"
#include "platform/scsiport/port_driver.h"

namespace classdriver {

struct ClassDriverSettings {
    // The TimeOutValue of every SRB, seconds; at least 1.
    ULONG timeoutSeconds = 10;
    // Bus resets the port driver may make for one request before the model gives it up.
    unsigned resetsBeforeGivingUp = 3;
    // SRBs of one read or write handed to the port driver before the first comes back.
    unsigned queueDepth = 4;
    // A removable unit's medium, and any unit's without one, is looked at with TEST UNIT READY
    // this often (0: never), with twice the time-out of the other SRBs: 20 s at the target
    // system's 10 s.
    std::uint64_t mediaPollMicroseconds = 1'000'000;
    RetrySettings retries;
    // Set from outside (a signal handler, say): every wait ends and no SRB is sent any more.
    const std::atomic<bool> *stop = nullptr;
};

struct UnitInfo {
    UnitAddress address;
    InquiryData identity;
    bool ready = false;  // the last bring-up found a medium, ready
    bool writeProtected = false;
    Capacity capacity{0, 0};
    std::uint64_t nextMediaPoll = 0;  // port clock, microseconds

    bool ReadOnly() const;
};

// One SRB as it came back from the port driver.
struct SrbRecord {
    UCHAR lun = 0;
    UCHAR function = SRB_FUNCTION_EXECUTE_SCSI;
    Cdb cdb;
    ULONG srbFlags = 0;
    ULONG timeoutSeconds = 0;
    ULONG dataLength = 0;
    UCHAR srbStatus = SRB_STATUS_PENDING;
    UCHAR scsiStatus = SCSISTAT_GOOD;
    std::optional<SenseCode> sense;
    std::uint64_t startedAt = 0;  // port clock, microseconds
    std::uint64_t completedAt = 0;
    unsigned retry = 0;  // 0 for the first attempt of a command
};
using SrbObserver = std::function<void(const SrbRecord &)>;

enum class IoStatus {
    Success,
    Failed,    // the final answer was an error; see the status fields
    NoMedium,  // NOT READY, medium not present
    Hung,      // the adapter held a request past the bus resets allowed
    Stopped,   // the stop flag was set
};

// What became of one SRB's worth of a command: whether it was handed to the port driver at
// all, and how it ended if it came back.
struct PieceResult {
    BlockSpan span{0, 0};
    bool sent = false;
    bool answered = false;  // came back with a final status; a piece given up did not
    UCHAR srbStatus = SRB_STATUS_PENDING;
    std::optional<SenseCode> sense;

    bool Ok() const { return answered && SRB_STATUS(srbStatus) == SRB_STATUS_SUCCESS; }
};

struct IoResult {
    IoStatus status = IoStatus::Success;
    UCHAR srbStatus = SRB_STATUS_SUCCESS;
    UCHAR scsiStatus = SCSISTAT_GOOD;
    std::optional<SenseCode> sense;
    // A read or write: one entry per SRB it was split into, in block order, so that a caller
    // can tell the blocks written before a failure from those never sent.
    std::vector<PieceResult> pieces;

    bool Ok() const { return status == IoStatus::Success; }
    // A command that never got its answer: given up, stopped, or refused by the model.
    static IoResult Without(IoStatus why, UCHAR srbStatus = SRB_STATUS_PENDING)
    {
        return {why, srbStatus, SCSISTAT_GOOD, std::nullopt, {}};
    }
};

class ClassDriver {
public:
    ClassDriver(standin::PortDriver &port, standin::PortAdapter &adapter,
                ClassDriverSettings settings = {});

    void SetObserver(SrbObserver observer) { observer_ = std::move(observer); }

    // Brings up every logical unit the port driver's bus scan found, in bus order.
    const std::vector<UnitInfo> &StartUnits();
    const std::vector<UnitInfo> &Units() const { return units_; }
    // The port driver's clock, microseconds.
    std::uint64_t Now() const { return time_.Now(); }
    // The most one SRB carries: a longer read or write is split into several.
    ULONG TransferLimit() const { return transferLimit_; }

    // Whole blocks of the unit, from `logicalBlock` on. Throws std::invalid_argument for a
    // unit that does not exist, a length that is no whole number of blocks, or data outside
    // their owner. Data that lie in an owner (system memory) go in the SRBs themselves, with
    // no copy; other data are copied to and from the SRBs' own buffers.
    IoResult Read(std::size_t unit, std::uint64_t logicalBlock, std::span<std::uint8_t> data,
                  SharedBuffer owner = nullptr);
    IoResult Write(std::size_t unit, std::uint64_t logicalBlock,
                   std::span<const std::uint8_t> data, SharedBuffer owner = nullptr);

    // The host's own work between two requests: this much port time passes, counted from the
    // port clock's next tick when `afterTick` (the work started only then). Ends early once
    // the stop flag is set.
    void Pause(std::uint64_t microseconds, bool afterTick = false);

    // The system going down: each disk that is up is asked to write back its cache. Nothing
    // is sent once the adapter has hung or the stop flag is set.
    void Shutdown();

    // Once a request has been given up: what it was and how long the adapter held it.
    const std::optional<std::string> &Hang() const { return hang_; }
    // Waits, for at most this much port time, until the port driver has handed back every
    // SRB the model gave up on (the world behind the adapter must have let go of them first).
    bool Settle(std::uint64_t microseconds);

private:
    // One SRB's worth of a command, and where its data come from or go to on the caller's side.
    struct Piece {
        SrbShape shape;
        std::span<std::uint8_t> in;
        std::span<const std::uint8_t> out;
        SharedBuffer lent;  // what in or out lie in, when the SRB may carry them itself

        static Piece NoData(const Cdb &cdb, ULONG flags = 0, ULONG timeoutSeconds = 0)
        {
            return {{SRB_FUNCTION_EXECUTE_SCSI, cdb, Direction::None, 0, flags, timeoutSeconds},
                     {}, {}, nullptr};
        }
        static Piece DataIn(const Cdb &cdb, std::span<std::uint8_t> in)
        {
            return {{SRB_FUNCTION_EXECUTE_SCSI, cdb, Direction::In,
                     static_cast<ULONG>(in.size()), 0, 0},
                    in, {}, nullptr};
        }
        // A miniport control request: its buffer goes both ways.
        static Piece Control(std::span<const std::uint8_t> request)
        {
            return {{SRB_FUNCTION_IO_CONTROL, {}, Direction::Both,
                     static_cast<ULONG>(request.size()), 0, 0},
                    {}, request, nullptr};
        }
    };
    struct InFlight {
        std::shared_ptr<RequestSlot> slot;
        Piece piece;
        std::size_t index = 0;  // among the pieces of its command
        Attempts attempts;
        unsigned retry = 0;
    };

    IoResult Transfer(std::size_t unit, UCHAR operationCode, std::uint64_t logicalBlock,
                      std::span<std::uint8_t> in, std::span<const std::uint8_t> out,
                      std::size_t bytes, SharedBuffer owner);
    std::vector<Piece> Split(const UnitInfo &unit, UCHAR operationCode, std::uint64_t logicalBlock,
                             std::span<std::uint8_t> in, std::span<const std::uint8_t> out,
                             std::size_t bytes, const SharedBuffer &owner) const;
    IoResult Run(UnitInfo &unit, const std::vector<Piece> &pieces);
    IoResult Execute(UnitInfo &unit, const Piece &piece);
    InFlight Start(const UnitInfo &unit, const Piece &piece, std::size_t index);
    void Send(const UnitInfo &unit, InFlight &flight);
    IoResult Finish(UnitInfo &unit, InFlight &flight);
    static IoResult Outcome(const RequestSlot &slot);
    static void NoteMediumChange(UnitInfo &unit, const std::optional<SenseCode> &sense);
    void Record(const RequestSlot &slot, unsigned retry) const;
    bool HeldTooLong(const RequestSlot &slot) const;
    void DescribeHang(const InFlight &flight);
    void Abandon(std::deque<InFlight> &window);

    // Unit bring-up (unit_startup.cpp).
    void ReadIdentity(UnitInfo &unit, const standin::LogicalUnit &scanned);
    IoResult StartDisk(UnitInfo &unit);
    // TEST UNIT READY with this time-out (0: the model's own), then the medium's size.
    IoResult BringUp(UnitInfo &unit, ULONG timeoutSeconds = 0);
    IoResult Size(UnitInfo &unit);
    IoResult ReadCapacity(UnitInfo &unit);
    void AskInformationalExceptions(UnitInfo &unit);
    void ReadWriteProtection(UnitInfo &unit);
    void Claim(UnitInfo &unit);
    void PollMedia();

    std::shared_ptr<RequestSlot> TakeSlot();
    bool StopRequested() const;
    bool Unusable() const { return hang_.has_value() || StopRequested(); }
    UnitInfo &UnitAt(std::size_t unit);

    standin::PortDriver &port_;
    standin::PortAdapter &adapter_;
    ClassDriverSettings settings_;
    PortTime time_;
    ULONG transferLimit_;
    std::shared_ptr<ServiceTimeline> timeline_ = std::make_shared<ServiceTimeline>();
    SrbObserver observer_;
    std::vector<UnitInfo> units_;
    std::vector<std::shared_ptr<RequestSlot>> freeSlots_;
    std::vector<std::shared_ptr<RequestSlot>> abandoned_;
    std::optional<std::string> hang_;
};

}  // namespace classdriver
