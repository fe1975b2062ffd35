// Bringing a logical unit up, as the target system's disk class driver does when it claims
// one: who it is, whether its medium is ready, how large it is, whether it takes writes; then
// what it asks a unit it keeps, and the look at a unit's medium once a second.
#include <array>

#include "classdriver/class_driver.h"
#include "classdriver/miniport_control.h"

namespace classdriver {
namespace {

// PREVENT ALLOW MEDIUM REMOVAL went with these flags on the target system; the port driver
// adds its own marks to them.
constexpr ULONG kMediumRemovalFlags = SRB_FLAGS_DISABLE_SYNCH_TRANSFER | SRB_FLAGS_NO_QUEUE_FREEZE;

}  // namespace

const std::vector<UnitInfo> &ClassDriver::StartUnits()
{
    units_.clear();
    for (const standin::LogicalUnit &scanned : adapter_.Units()) {
        UnitInfo unit;
        unit.address = {scanned.pathId, scanned.targetId, scanned.lun};
        ReadIdentity(unit, scanned);
        if (BringUp(unit).Ok()) {
            Claim(unit);
        }
        unit.nextMediaPoll = time_.Now() + settings_.mediaPollMicroseconds;
        units_.push_back(unit);
    }
    return units_;
}

// The unit answered INQUIRY in the bus scan already; its own answer now is preferred, the
// scan's data stand in when it fails.
IoResult ClassDriver::ReadIdentity(UnitInfo &unit, const standin::LogicalUnit &scanned)
{
    std::array<std::uint8_t, kClassInquiryBytes> data{};
    IoResult result = Execute(unit, Piece::DataIn(InquiryCdb(kClassInquiryBytes), data));
    auto identity = ParseInquiry(result.Ok() ? std::span<const UCHAR>(data)
                                             : std::span<const UCHAR>(scanned.inquiry));
    if (identity) {
        unit.identity = *identity;
    }
    return result;
}

// TEST UNIT READY is retried while the unit is becoming ready or reports a unit attention
// (the retry policy); READ CAPACITY then sizes the medium and MODE SENSE tells write
// protection.
IoResult ClassDriver::BringUp(UnitInfo &unit, ULONG timeoutSeconds)
{
    unit.ready = false;
    IoResult result = Execute(unit, Piece::NoData(TestUnitReadyCdb(), 0, timeoutSeconds));
    if (!result.Ok()) {
        return result;
    }
    std::array<std::uint8_t, kReadCapacity10Bytes> capacity{};
    result = Execute(unit, Piece::DataIn(ReadCapacity10Cdb(), capacity));
    if (!result.Ok()) {
        return result;
    }
    auto parsed = ParseReadCapacity10(capacity);
    if (!parsed) {
        return IoResult::Without(IoStatus::Failed, SRB_STATUS_ERROR);
    }
    unit.capacity = *parsed;
    ReadWriteProtection(unit);
    unit.ready = true;
    return result;
}

// CD-type units answer the 10-byte form, disks the 6-byte one. A unit that answers neither is
// taken as writable: the device still refuses a write it cannot take.
void ClassDriver::ReadWriteProtection(UnitInfo &unit)
{
    bool tenByte = unit.identity.deviceType == kCdDvdDevice;
    std::array<std::uint8_t, kModeSenseBytes> data{};
    Cdb cdb = tenByte ? ModeSense10Cdb(kAllModePages, kModeSenseBytes)
                      : ModeSense6Cdb(kAllModePages, kModeSenseBytes);
    IoResult result = Execute(unit, Piece::DataIn(cdb, data));
    auto protectedNow = result.Ok() ? ModeSenseWriteProtected(data, tenByte) : std::nullopt;
    unit.writeProtected = protectedNow.value_or(false);
}

// Once a unit has come up: a disk's miniport is asked for its identify data (the answer only
// tells whether failure prediction is there, and nothing here depends on it), and a removable
// medium is allowed to be removed.
void ClassDriver::Claim(UnitInfo &unit)
{
    if (unit.identity.deviceType == kDirectAccessDevice) {
        std::vector<std::uint8_t> request = IdentifyControlRequest(settings_.timeoutSeconds);
        Execute(unit, Piece::Control(request));
    }
    if (unit.identity.removable) {
        Execute(unit, Piece::NoData(PreventAllowCdb(false), kMediumRemovalFlags));
    }
}

// Each unit's medium is looked at with TEST UNIT READY once its poll is due: a removable
// unit's always (what it finds, a medium gone say, is noted like any other answer), any other
// unit's for as long as it has none. A unit without a medium, or not there yet, is brought up
// on the first TEST UNIT READY that passes. A fixed disk that is up is not looked at.
void ClassDriver::PollMedia()
{
    if (settings_.mediaPollMicroseconds == 0) {
        return;
    }
    for (UnitInfo &unit : units_) {
        bool watched = unit.identity.removable || !unit.ready;
        if (!watched || time_.Now() < unit.nextMediaPoll || Unusable()) {
            continue;
        }
        unit.nextMediaPoll = time_.Now() + settings_.mediaPollMicroseconds;
        ULONG timeoutSeconds = 2 * settings_.timeoutSeconds;
        if (unit.ready) {
            Execute(unit, Piece::NoData(TestUnitReadyCdb(), 0, timeoutSeconds));
        } else {
            BringUp(unit, timeoutSeconds);
        }
    }
}

}  // namespace classdriver
