#include "devices/emulated/bulk_only_device.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "devices/emulated/data_intent.h"
#include "devices/emulated/parameter_data.h"
#include "contract/bulk_interface.h"
#include "standin/scsi.h"

namespace device {
namespace {

using standin::usb::Handshake;

constexpr std::uint8_t kDirectionIn = 0x80;
constexpr std::size_t kLongestCdb = 16;

std::uint32_t Le32(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
           std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

void Put32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// BOT 6.2.1: valid (31 bytes, the signature) and meaningful (a unit it has, a CDB length of 1
// to 16). The device treats a CBW that is not meaningful as invalid too.
std::optional<std::size_t> CbwCdbLength(std::span<const std::uint8_t> packet, std::size_t units)
{
    if (packet.size() != kCbwBytes || Le32(packet, 0) != kCbwSignature) {
        return std::nullopt;
    }
    std::size_t lun = packet[13] & 0x0F;
    std::size_t length = packet[14] & 0x1F;
    if (lun >= units || length == 0 || length > kLongestCdb) {
        return std::nullopt;
    }
    return length;
}

std::uint8_t StatusOf(Condition condition)
{
    if (condition == Condition::Good) {
        return kCommandPassed;
    }
    return condition == Condition::DataPhaseError ? kPhaseError : kCommandFailed;
}

}  // namespace

BulkOnlyDevice::BulkOnlyDevice(Units units, std::uint16_t packet)
    : units_(units), packet_(packet), transportSense_(units.size(), false)
{
}

void BulkOnlyDevice::Inject(TransportFault fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(fault);
}

void BulkOnlyDevice::SetObserver(Observer observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

std::uint64_t BulkOnlyDevice::Commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

bool BulkOnlyDevice::Take(TransportFault fault)
{
    auto found = std::find(faults_.begin(), faults_.end(), fault);
    if (found == faults_.end()) {
        return false;
    }
    faults_.erase(found);
    return true;
}

// The data-stage faults wait for a command that has a data stage.
bool BulkOnlyDevice::TakeDataFault(TransportFault fault)
{
    return cbw_.length != 0 && Take(fault);
}

BulkOnlyDevice::Handshake BulkOnlyDevice::Out(std::span<const std::uint8_t> packet, Time now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (silent_) {
        return Handshake::Nak;
    }
    if (phase_ == Phase::NeedsReset || outHalted_) {
        return Handshake::Stall;
    }
    switch (phase_) {
    case Phase::Command: return AcceptCbw(packet, now);
    case Phase::DataOut: return ReceiveData(packet, now);
    default: return Handshake::Nak;  // the host reads before it sends again
    }
}

BulkOnlyDevice::InPacket BulkOnlyDevice::In(std::span<std::uint8_t> room, Time now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (silent_) {
        return {Handshake::Nak, 0};
    }
    if (phase_ == Phase::NeedsReset || inHalted_) {
        return {Handshake::Stall, 0};
    }
    switch (phase_) {
    case Phase::DataIn: return SendData(room);
    case Phase::Status: return SendStatus(room, now);
    default: return {Handshake::Nak, 0};  // nothing to send yet
    }
}

void BulkOnlyDevice::Reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    phase_ = Phase::Command;
    silent_ = false;
    data_.clear();
    dropNextData_ = false;
    stallAfterData_ = false;
}

bool BulkOnlyDevice::ClearHalt(std::uint8_t endpoint)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (endpoint == (kDirectionIn | 1)) {
        inHalted_ = false;
    } else if (endpoint == 2) {
        outHalted_ = false;
    } else {
        return false;
    }
    return true;
}

// BOT 6.6.1: an invalid CBW stalls both pipes until a reset recovery.
BulkOnlyDevice::Handshake BulkOnlyDevice::AcceptCbw(std::span<const std::uint8_t> packet, Time now)
{
    if (Take(TransportFault::NoAnswer)) {
        silent_ = true;
        return Handshake::Nak;
    }
    std::optional<std::size_t> cdbLength = CbwCdbLength(packet, units_.size());
    if (!cdbLength) {
        phase_ = Phase::NeedsReset;
        inHalted_ = true;
        outHalted_ = true;
        return Handshake::Stall;
    }
    cbw_.tag = Le32(packet, 4);
    cbw_.length = Le32(packet, 8);
    cbw_.in = (packet[12] & kDirectionIn) != 0;
    cbw_.lun = packet[13] & 0x0F;
    cbw_.cdb.assign(packet.begin() + 15, packet.begin() + 15 + static_cast<std::ptrdiff_t>(*cdbLength));
    ++commands_;
    started_ = now;
    data_.clear();
    moved_ = 0;
    hostSent_ = 0;
    stallAfterData_ = false;
    dropNextData_ = TakeDataFault(TransportFault::TransferError);
    Plan(now);
    return Handshake::Ack;
}

// The thirteen cases of BOT 6.7, by what the host expects (none, in, out).
void BulkOnlyDevice::Plan(Time now)
{
    if (TakeDataFault(TransportFault::Stall)) {
        (cbw_.in ? inHalted_ : outHalted_) = true;
        transportSense_[cbw_.lun] = true;
        Conclude(kCommandFailed, cbw_.length, Condition::HardwareFault);
        return;
    }
    DataIntent intent = IntentOf(cbw_.cdb, units_[cbw_.lun]->BlockSize());
    if (cbw_.length == 0) {
        if (intent.direction != DataDirection::Unspecified) {  // cases 2 and 3: Hn < Di, Hn < Do
            Conclude(kPhaseError, 0, Condition::DataPhaseError);
            return;
        }
        CommandResult result = Execute({}, DataDirection::Unspecified, now);  // case 1: Hn = Dn
        Conclude(StatusOf(result.condition), 0, result.condition);
        return;
    }
    if (cbw_.in) {
        PlanIn(intent, now);
    } else {
        PlanOut(intent, now);
    }
}

void BulkOnlyDevice::PlanIn(const DataIntent &intent, Time now)
{
    std::uint32_t expected = cbw_.length;
    if (intent.direction == DataDirection::Out) {  // case 8: Hi <> Do
        inHalted_ = true;
        Conclude(kPhaseError, expected, Condition::DataPhaseError);
        return;
    }
    // The unit produces its data straight into the data stage, which is then cut to what goes
    // out: each byte is copied once here, from the unit to the host's packets.
    bool sends = intent.direction == DataDirection::In;
    data_.assign(sends ? intent.bytes : 0, 0);
    CommandResult result = Execute(data_, sends ? DataDirection::In : DataDirection::Unspecified, now);
    std::size_t intended = result.condition == Condition::Good ? std::min<std::size_t>(result.bytesMoved, data_.size()) : 0;
    if (intended > expected) {  // case 7: Hi < Di, the host's part and a phase error
        data_.resize(expected);
        Conclude(kPhaseError, 0, Condition::DataPhaseError);
        phase_ = Phase::DataIn;
        return;
    }
    // Cases 4, 5 and 6: what the device has, then a short packet or, where the data end on a
    // packet boundary short of the host's length, a stall; the residue says what was missing.
    data_.resize(intended);
    stallAfterData_ = intended < expected && intended % packet_ == 0;
    Conclude(StatusOf(result.condition), static_cast<std::uint32_t>(expected - intended), result.condition);
    if (intended == 0) {
        inHalted_ = true;
    } else {
        phase_ = Phase::DataIn;
    }
}

void BulkOnlyDevice::PlanOut(const DataIntent &intent, Time now)
{
    if (intent.direction == DataDirection::Unspecified) {  // case 9: Ho > Dn
        outHalted_ = true;
        CommandResult result = Execute({}, DataDirection::Unspecified, now);
        Conclude(StatusOf(result.condition), cbw_.length, result.condition);
        return;
    }
    if (intent.direction == DataDirection::In) {  // case 10: Ho <> Di
        outHalted_ = true;
        Conclude(kPhaseError, cbw_.length, Condition::DataPhaseError);
        return;
    }
    // Cases 11, 12 and 13: the device takes what it wants of the host's data, and runs the
    // command once all of it has come (ReceiveData).
    data_.assign(std::min<std::uint64_t>(cbw_.length, intent.bytes), 0);
    intendedOut_ = intent.bytes;
    phase_ = Phase::DataOut;
}

BulkOnlyDevice::Handshake BulkOnlyDevice::ReceiveData(std::span<const std::uint8_t> packet, Time now)
{
    if (std::exchange(dropNextData_, false)) {
        return Handshake::NoResponse;
    }
    hostSent_ += packet.size();
    std::size_t take = std::min(packet.size(), data_.size() - moved_);
    std::copy_n(packet.begin(), take, data_.begin() + static_cast<std::ptrdiff_t>(moved_));
    moved_ += take;
    if (moved_ < data_.size() && hostSent_ < cbw_.length) {
        return Handshake::Ack;
    }
    std::uint32_t residue = cbw_.length - static_cast<std::uint32_t>(moved_);
    if (intendedOut_ > cbw_.length) {  // case 13: Ho < Do
        Conclude(kPhaseError, 0, Condition::DataPhaseError);
    } else {
        CommandResult result = Execute(data_, DataDirection::Out, now);
        Conclude(StatusOf(result.condition), residue, result.condition);
    }
    if (hostSent_ < cbw_.length) {  // case 11: the rest of the host's data is refused
        outHalted_ = true;
    }
    return Handshake::Ack;
}

// After a stalled data stage the unit's REQUEST SENSE tells of the transport's failure.
CommandResult BulkOnlyDevice::Execute(std::span<std::uint8_t> data, DataDirection direction, Time now)
{
    bool requestSense = cbw_.cdb[0] == SCSIOP_REQUEST_SENSE;
    if (requestSense && transportSense_[cbw_.lun]) {
        transportSense_[cbw_.lun] = false;
        ParameterData sense = FixedSenseData(SenseOf(Condition::HardwareFault), std::nullopt);
        std::size_t length = std::min({sense.size(), data.size(),
                                       std::size_t{ParseRequestSense(cbw_.cdb).allocationLength}});
        std::copy_n(sense.begin(), length, data.begin());
        return {Condition::Good, static_cast<std::uint32_t>(length)};
    }
    CommandResult result = units_[cbw_.lun]->Execute(cbw_.cdb, {data, direction}, now);
    information_ = result.information;
    return result;
}

// Builds the CSW; the CSW-level faults take it here.
void BulkOnlyDevice::Conclude(std::uint8_t status, std::uint32_t residue, Condition condition)
{
    if (Take(TransportFault::PhaseError)) {
        status = kPhaseError;
        condition = Condition::DataPhaseError;
    }
    Put32(csw_, 0, Take(TransportFault::BadCswSignature) ? ~kCswSignature : kCswSignature);
    Put32(csw_, 4, cbw_.tag + (Take(TransportFault::WrongCswTag) ? 1 : 0));
    Put32(csw_, 8, residue);
    csw_[12] = status;
    condition_ = condition;
    phase_ = Phase::Status;
}

BulkOnlyDevice::InPacket BulkOnlyDevice::SendData(std::span<std::uint8_t> room)
{
    if (std::exchange(dropNextData_, false)) {
        return {Handshake::NoResponse, 0};
    }
    std::size_t length = std::min(room.size(), data_.size() - moved_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(moved_), length, room.begin());
    moved_ += length;
    if (moved_ == data_.size()) {
        phase_ = Phase::Status;
        inHalted_ = stallAfterData_;
    }
    return {Handshake::Ack, length};
}

BulkOnlyDevice::InPacket BulkOnlyDevice::SendStatus(std::span<std::uint8_t> room, Time now)
{
    std::size_t length = std::min(room.size(), csw_.size());
    std::copy_n(csw_.begin(), length, room.begin());
    phase_ = Phase::Command;
    if (observer_) {
        RequestTrace trace;
        trace.ioControlCode = IOCTL_BULK_SEND_COMMAND;
        trace.lun = cbw_.lun;
        trace.cdbLength = static_cast<std::uint8_t>(cbw_.cdb.size());
        std::copy(cbw_.cdb.begin(), cbw_.cdb.end(), trace.cdb.begin());
        trace.dataLength = cbw_.length;
        trace.condition = condition_;
        trace.information = information_;
        trace.duration = now - started_;
        observer_(trace);
    }
    information_.reset();
    return {Handshake::Ack, length};
}

}  // namespace device
