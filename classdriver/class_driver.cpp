/*
 * Turns a read or write into SCSI requests and carries each one through submission, waiting, retry
 * and result. Transfer checks the arguments, brings the unit up if it is not ready, and lets Split
 * cut the data into pieces that Run keeps moving through a bounded window. Start and Send fill a
 * slot and submit it; Finish waits on the port clock, resends as the retry policy asks and copies
 * data back. Slots move between the window, freeSlots_ and abandoned_, the last holding SRBs the
 * port driver still has. Once hang_ is set or the stop flag is raised, no new piece is sent.
 */
#include "classdriver/class_driver.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/scsiport/srb_text.h"

namespace classdriver {
namespace {

// The model's own ceiling on one SRB, for adapters that announce no limit.
constexpr ULONG kLargestTransfer = ULONG{1} << 20;

// A limit of 0 counts as none announced and gives 1048576 bytes, as does anything larger; 65536 is
// kept as it is.
ULONG TransferLimitOf(const PORT_CONFIGURATION_INFORMATION &config)
{
    ULONG limit = config.MaximumTransferLength;
    return limit == 0 || limit > kLargestTransfer ? kLargestTransfer : limit;
}

// Each value is raised to at least 1 because 0 would break the loops below: with a queueDepth of 0
// Run could never send a piece, and with 0 resets HeldTooLong would give up a request at its first
// check.
ClassDriverSettings Checked(ClassDriverSettings settings)
{
    settings.timeoutSeconds = std::max<ULONG>(settings.timeoutSeconds, 1);
    settings.queueDepth = std::max(settings.queueDepth, 1u);
    settings.resetsBeforeGivingUp = std::max(settings.resetsBeforeGivingUp, 1u);
    return settings;
}

// Both the sense key and the additional code must match, so a unit that is merely becoming ready
// is not taken for an empty one.
bool NoMedium(const std::optional<SenseCode> &sense)
{
    return sense && sense->key == SCSI_SENSE_NOT_READY &&
           sense->asc == SCSI_ADSENSE_NO_MEDIA_IN_DEVICE;
}

// Whether the bytes lie in the buffer, compared as addresses since they may lie elsewhere.
bool Within(const standin::SystemBuffer &buffer, const std::uint8_t *first, std::size_t bytes)
{
    auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    auto at = reinterpret_cast<std::uintptr_t>(first);
    // The order of the tests keeps the unsigned subtractions from wrapping: the offset is known to
    // be within the size before it is taken from it. For a 100-byte buffer, 20 bytes at offset 80
    // pass and 21 do not.
    return at >= start && at - start <= buffer.size() && bytes <= buffer.size() - (at - start);
}

// The bytes of a piece in the buffer it was lent, writable as the SRB's data buffer is.
std::span<UCHAR> LentBytes(const standin::SystemBuffer &owner, const UCHAR *first, ULONG length)
{
    // A write's data arrive as const, so the writable pointer is rebuilt from the owner's own
    // start plus the offset. Transfer has already checked that the bytes lie in the owner.
    return {owner.data() + (first - owner.data()), length};
}

}  // namespace

// CD and DVD units count as read-only whatever their write protection flag says.
bool UnitInfo::ReadOnly() const
{
    return writeProtected || identity.deviceType == kCdDvdDevice;
}

// The transfer limit is taken from the adapter's configuration once, here, and both Split and the
// size of new slots rely on it. Port and adapter are held by reference and must outlive the model.
ClassDriver::ClassDriver(standin::PortDriver &port, standin::PortAdapter &adapter,
                         ClassDriverSettings settings)
    : port_(port), adapter_(adapter), settings_(Checked(settings)), time_(port),
      transferLimit_(TransferLimitOf(adapter.Config()))
{
}

IoResult ClassDriver::Read(std::size_t unit, std::uint64_t logicalBlock,
                           std::span<std::uint8_t> data, SharedBuffer owner)
{
    return Transfer(unit, SCSIOP_READ, logicalBlock, data, {}, data.size(), std::move(owner));
}

IoResult ClassDriver::Write(std::size_t unit, std::uint64_t logicalBlock,
                            std::span<const std::uint8_t> data, SharedBuffer owner)
{
    return Transfer(unit, SCSIOP_WRITE, logicalBlock, {}, data, data.size(), std::move(owner));
}

// Exactly one of `in` and `out` carries the data, and the empty one tells later steps the
// direction. Bad arguments throw, while trouble with the device or adapter comes back in the
// IoResult.
IoResult ClassDriver::Transfer(std::size_t unit, UCHAR operationCode, std::uint64_t logicalBlock,
                               std::span<std::uint8_t> in, std::span<const std::uint8_t> out,
                               std::size_t bytes, SharedBuffer owner)
{
    UnitInfo &info = UnitAt(unit);
    if (owner != nullptr && bytes != 0 && !Within(*owner, in.empty() ? out.data() : in.data(), bytes)) {
        throw std::invalid_argument("the data of a transfer lie outside the buffer named as their owner");
    }
    // A hang takes precedence over a stop request when both apply.
    if (Unusable()) {
        return IoResult::Without(hang_ ? IoStatus::Hung : IoStatus::Stopped);
    }
    // A unit that lost its medium, or reported a change, is brought up again first.
    if (!info.ready) {
        IoResult up = BringUp(info);
        if (!up.Ok()) {
            return up;
        }
    }
    // Split divides by the unit's block size, which is 0 until a capacity has been read, so the
    // bring-up has to come first.
    return Run(info, Split(info, operationCode, logicalBlock, in, out, bytes, owner));
}

std::vector<ClassDriver::Piece> ClassDriver::Split(const UnitInfo &unit, UCHAR operationCode,
                                                   std::uint64_t logicalBlock,
                                                   std::span<std::uint8_t> in,
                                                   std::span<const std::uint8_t> out,
                                                   std::size_t bytes,
                                                   const SharedBuffer &owner) const
{
    std::uint32_t blockSize = unit.capacity.blockSize;
    if (bytes % blockSize != 0) {
        throw std::invalid_argument(std::to_string(bytes) + " bytes are no whole number of " +
                                    std::to_string(blockSize) + "-byte blocks");
    }
    std::uint64_t blocks = bytes / blockSize;
    // The last block touched is what must be addressable, hence the minus 1. Testing for zero
    // blocks first keeps that subtraction from wrapping for an empty transfer, which yields no
    // pieces.
    if (blocks != 0 && logicalBlock + blocks - 1 > kLastAddressable10) {
        throw std::invalid_argument("block " + std::to_string(logicalBlock + blocks - 1) +
                                    " lies beyond what a 10-byte CDB addresses");
    }
    // Two ceilings apply: the bytes one SRB may carry and the blocks one CDB can count. With a
    // 65536-byte limit and 512-byte blocks a piece holds 128 blocks, if kMaxBlocksPerCdb is no
    // smaller, so 300 blocks become pieces of 128, 128 and 44.
    std::uint64_t perPiece = std::min<std::uint64_t>(transferLimit_ / blockSize, kMaxBlocksPerCdb);
    // A step of 0 would keep the loop below from ever advancing.
    if (perPiece == 0) {
        throw std::invalid_argument("a " + std::to_string(blockSize) +
                                    "-byte block exceeds the adapter's largest transfer of " +
                                    std::to_string(transferLimit_) + " bytes");
    }
    std::vector<Piece> pieces;
    for (std::uint64_t done = 0; done < blocks; done += perPiece) {
        auto count = static_cast<std::uint16_t>(std::min(perPiece, blocks - done));
        std::size_t offset = done * blockSize;
        std::size_t length = std::size_t{count} * blockSize;
        Piece piece;
        piece.shape.cdb = ReadWrite10Cdb(
            operationCode, static_cast<std::uint32_t>(logicalBlock + done), count);
        piece.shape.direction = operationCode == SCSIOP_WRITE ? Direction::Out : Direction::In;
        piece.shape.length = static_cast<ULONG>(length);
        piece.in = in.empty() ? in : in.subspan(offset, length);
        piece.out = out.empty() ? out : out.subspan(offset, length);
        // Every piece shares ownership of the caller's buffer; a null owner makes Send use the
        // slot's own buffer instead.
        piece.lent = owner;
        pieces.push_back(piece);
    }
    return pieces;
}

// Keeps up to queueDepth pieces with the port driver and finishes them oldest first. After a
// failure no further piece is sent, but those already sent are still waited for.
IoResult ClassDriver::Run(UnitInfo &unit, const std::vector<Piece> &pieces)
{
    PollMedia();
    // One entry per piece is made up front, so pieces that are never sent still appear in the
    // result with their block span.
    std::vector<PieceResult> outcomes;
    for (const Piece &piece : pieces) {
        PieceResult outcome;
        outcome.span = BlockSpanOf(piece.shape.cdb);
        outcomes.push_back(outcome);
    }
    std::deque<InFlight> window;
    IoResult result;
    std::size_t next = 0;
    while (next < pieces.size() || !window.empty()) {
        bool room = window.size() < settings_.queueDepth;
        // Sending has priority over waiting, so the window is refilled before the oldest piece is
        // finished. With a depth of 4 and 6 pieces, 0 to 3 go out, 0 is finished, 4 goes out, 1 is
        // finished, and so on.
        if (result.Ok() && next < pieces.size() && room && !Unusable()) {
            outcomes[next].sent = true;
            window.push_back(Start(unit, pieces[next], next));
            ++next;
            continue;
        }
        // Reached when sending has ended, through a failure or a stop, and nothing is left to wait
        // for.
        if (window.empty()) {
            break;
        }
        IoResult finished = Finish(unit, window.front());
        // The front piece is still in the window here, so Abandon deals with its slot too. All
        // pieces in the window keep `answered` false, even if the SRB of a later one has already
        // come back.
        if (finished.status == IoStatus::Hung || finished.status == IoStatus::Stopped) {
            Abandon(window);
            finished.pieces = std::move(outcomes);
            return finished;
        }
        PieceResult &outcome = outcomes[window.front().index];
        outcome.answered = true;
        outcome.srbStatus = finished.srbStatus;
        outcome.sense = finished.sense;
        // The slot may be reused only now: Finish has copied out its data, and the status and
        // sense are saved above.
        freeSlots_.push_back(window.front().slot);
        window.pop_front();
        // The first failure in block order is the one reported; later ones show only in their own
        // piece entries.
        if (!finished.Ok() && result.Ok()) {
            result = finished;
        }
    }
    // Without this, a stop that came between pieces would pass for success although some were
    // never sent.
    if (result.Ok() && next < pieces.size()) {
        result = IoResult::Without(hang_ ? IoStatus::Hung : IoStatus::Stopped);
    }
    result.pieces = std::move(outcomes);
    return result;
}

IoResult ClassDriver::Execute(UnitInfo &unit, const Piece &piece) { return Run(unit, {piece}); }

ClassDriver::InFlight ClassDriver::Start(const UnitInfo &unit, const Piece &piece,
                                         std::size_t index)
{
    InFlight flight{TakeSlot(), piece, index, {}, 0};
    Send(unit, flight);
    return flight;
}

// Used for the first attempt and for each retry, so the SRB is built afresh every time. The shape
// is a copy, which leaves the piece's 0 time-out, meaning the model's own, untouched.
void ClassDriver::Send(const UnitInfo &unit, InFlight &flight)
{
    RequestSlot &slot = *flight.slot;
    SrbShape shape = flight.piece.shape;
    if (shape.timeoutSeconds == 0) {
        shape.timeoutSeconds = settings_.timeoutSeconds;
    }
    const Piece &piece = flight.piece;
    if (piece.lent != nullptr) {
        const UCHAR *first = piece.in.empty() ? piece.out.data() : piece.in.data();
        slot.Prepare(unit.address, shape, LentBytes(*piece.lent, first, shape.length), piece.lent);
    } else {
        slot.Prepare(unit.address, shape);
    }
    // Outgoing bytes are staged again on every send, since a two-way request may have had its
    // buffer overwritten by the previous attempt. Lent data need no staging because the SRB points
    // straight at them.
    if (!slot.Lent() && (shape.direction == Direction::Out || shape.direction == Direction::Both)) {
        std::span<UCHAR> staged = slot.Data();
        std::copy_n(flight.piece.out.begin(), std::min(staged.size(), flight.piece.out.size()),
                    staged.begin());
    }
    slot.Submit(port_, adapter_, timeline_);
}

// Waits for one SRB and sends it again for as long as the retry policy says so.
IoResult ClassDriver::Finish(UnitInfo &unit, InFlight &flight)
{
    RequestSlot &slot = *flight.slot;
    for (;;) {
        auto giveUp = [&] { return StopRequested() || HeldTooLong(slot); };
        // WaitFor looks at the slot before asking giveUp, so an SRB that has already come back is
        // processed even if a stop is requested.
        if (!time_.WaitFor(slot, giveUp)) {
            if (StopRequested()) {
                return IoResult::Without(IoStatus::Stopped);
            }
            DescribeHang(flight);
            return IoResult::Without(IoStatus::Hung);
        }
        // Recording comes before the retry decision, because Send wipes the SRB and its sense
        // data; the observer thus sees each answered attempt.
        Record(slot, flight.retry);
        const SCSI_REQUEST_BLOCK &srb = slot.Srb();
        auto sense = AutosenseOf(srb);
        NoteMediumChange(unit, sense);
        auto delay = RetryDelay(srb.SrbStatus, srb.ScsiStatus, sense, flight.attempts,
                                settings_.retries);
        if (!delay) {
            break;
        }
        time_.Sleep(*delay, [this] { return StopRequested(); });
        // The SRB is back at this point and only its retry is dropped, which is why Abandon can
        // find a finished slot in the window.
        if (StopRequested()) {
            return IoResult::Without(IoStatus::Stopped);
        }
        ++flight.retry;
        Send(unit, flight);
    }
    IoResult result = Outcome(slot);
    // Only a successful read copies data to the caller; after a failure the caller's buffer is
    // left as it was. Lent data are already in place.
    if (result.Ok() && !slot.Lent() && flight.piece.shape.direction == Direction::In) {
        std::span<UCHAR> arrived = slot.Data();
        std::copy_n(arrived.begin(), std::min(arrived.size(), flight.piece.in.size()),
                    flight.piece.in.begin());
    }
    return result;
}

// SRB_STATUS masks off the flag bits, such as the one for valid autosense, before the comparison,
// while the result keeps the raw status byte.
IoResult ClassDriver::Outcome(const RequestSlot &slot)
{
    const SCSI_REQUEST_BLOCK &srb = slot.Srb();
    IoResult result{IoStatus::Success, srb.SrbStatus, srb.ScsiStatus, AutosenseOf(srb), {}};
    if (SRB_STATUS(srb.SrbStatus) != SRB_STATUS_SUCCESS) {
        result.status = NoMedium(result.sense) ? IoStatus::NoMedium : IoStatus::Failed;
    }
    return result;
}

// A unit that reports a missing medium, even on an SRB that is retried, is brought up again
// before its next use. A unit attention is only retried: the target system's class driver
// does not read the capacity again for it.
void ClassDriver::NoteMediumChange(UnitInfo &unit, const std::optional<SenseCode> &sense)
{
    if (NoMedium(sense)) {
        unit.ready = false;
    }
}

void ClassDriver::Record(const RequestSlot &slot, unsigned retry) const
{
    if (!observer_) {
        return;
    }
    const SCSI_REQUEST_BLOCK &srb = slot.Srb();
    observer_(SrbRecord{srb.Lun, srb.Function, slot.Command(), srb.SrbFlags, srb.TimeOutValue,
                        srb.DataTransferLength, srb.SrbStatus, srb.ScsiStatus, AutosenseOf(srb),
                        slot.StartedAt(), slot.CompletedAt(), retry});
}

// Held through as many time-out periods as resets are allowed, and reset that often: both, so
// that neither a reset made for another request nor a slow answer alone gives a request up.
bool ClassDriver::HeldTooLong(const RequestSlot &slot) const
{
    unsigned periods = settings_.resetsBeforeGivingUp;
    std::uint64_t held = time_.Now() - slot.SubmittedAt();
    // With 3 resets allowed and a 10 s time-out, the request must be held for 30000000
    // microseconds and see 3 resets. Both counts start at the latest submit, so a retry gets the
    // full allowance again. Widening first keeps the product in 64 bits.
    return held >= std::uint64_t{periods} * slot.Srb().TimeOutValue * 1000000 &&
           adapter_.ResetsOnTimeout() - slot.ResetsAtSubmit() >= periods;
}

// Filling in hang_ also makes Unusable() true, so later transfers return Hung without sending
// anything.
void ClassDriver::DescribeHang(const InFlight &flight)
{
    const SCSI_REQUEST_BLOCK &srb = flight.slot->Srb();
    std::string what =
        standin::RequestName(srb.Function, srb.Cdb[0]) + " to LUN " + std::to_string(srb.Lun);
    UCHAR opcode = srb.Cdb[0];
    if (opcode == SCSIOP_READ || opcode == SCSIOP_WRITE) {
        what += " at block " + std::to_string(BlockSpanOf(flight.slot->Command()).logicalBlock);
    }
    unsigned resets = settings_.resetsBeforeGivingUp;
    hang_ = what + " was held by the adapter through " + std::to_string(resets) +
            (resets == 1 ? " bus reset" : " bus resets") + " (time-out " +
            std::to_string(srb.TimeOutValue) + " s each); the request was given up";
}

// The SRBs still with the port driver stay alive, in their slots, until it hands them back.
void ClassDriver::Abandon(std::deque<InFlight> &window)
{
    // A slot whose SRB is back can be reused at once. The others must not be prepared again while
    // the adapter may still write to them, so they wait in abandoned_ for Settle.
    for (InFlight &flight : window) {
        (flight.slot->Done() ? freeSlots_ : abandoned_).push_back(flight.slot);
    }
    window.clear();
}

// One deadline covers all the slots together, not each in turn. Slots move to freeSlots_ only when
// every one is back; on false abandoned_ is unchanged and the call can be repeated. Even a limit
// of 0 collects SRBs that have already returned.
bool ClassDriver::Settle(std::uint64_t microseconds)
{
    std::uint64_t deadline = time_.Now() + microseconds;
    for (const auto &slot : abandoned_) {
        if (!time_.WaitFor(*slot, [&] { return time_.Now() >= deadline; })) {
            return false;
        }
    }
    freeSlots_.insert(freeSlots_.end(), abandoned_.begin(), abandoned_.end());
    abandoned_.clear();
    return true;
}

void ClassDriver::Pause(std::uint64_t microseconds, bool afterTick)
{
    std::uint64_t tick = port_.TickMicroseconds();
    // With a tick of 10000 and the clock at 34000, 6000 microseconds are added to reach 40000.
    // Exactly on a tick, a whole further tick is waited. A tick length of 0 adds nothing.
    std::uint64_t toTick = afterTick && tick != 0 ? tick - time_.Now() % tick : 0;
    time_.Sleep(toTick + microseconds, [this] { return StopRequested(); });
}

// New slots are sized for the transfer limit, so any free slot fits any read or write piece. They
// are made shared because Submit hands a shared reference to the completion callback.
std::shared_ptr<RequestSlot> ClassDriver::TakeSlot()
{
    if (freeSlots_.empty()) {
        return std::make_shared<RequestSlot>(transferLimit_);
    }
    auto slot = std::move(freeSlots_.back());
    freeSlots_.pop_back();
    return slot;
}

bool ClassDriver::StopRequested() const
{
    return settings_.stop != nullptr && settings_.stop->load();
}

// The reference points into units_, so it holds only while that vector is not resized.
UnitInfo &ClassDriver::UnitAt(std::size_t unit)
{
    if (unit >= units_.size()) {
        throw std::invalid_argument("the class driver has no unit " + std::to_string(unit) +
                                    "; it brought up " + std::to_string(units_.size()));
    }
    return units_[unit];
}

}  // namespace classdriver
