// Bringing a logical unit up, as the target system's disk class driver does when it claims
// one: who it is, how large its medium is, whether it takes writes; then what it asks a unit
// it keeps, and the look at a unit's medium once a second.
// Runs on: the class-driver model's thread (the driving thread), at PASSIVE_LEVEL.
#include <array>
#include <vector>

#include "classdriver/class_driver.h"
#include "classdriver/miniport_control.h"

namespace classdriver {
namespace {

// PREVENT ALLOW MEDIUM REMOVAL went with these flags on the target system; the port driver
// adds its own marks to them.
constexpr ULONG kMediumRemovalFlags = SRB_FLAGS_DISABLE_SYNCH_TRANSFER | SRB_FLAGS_NO_QUEUE_FREEZE;

// The target's class driver read a new disk's first block twice, and asked for its full
// INQUIRY data three times, before it took the disk into use.
constexpr int kFirstBlockReads = 2;
constexpr int kFullInquiries = 3;
// Three of its MODE SENSE(6) requests for 192 bytes failed on the stick before the one for
// every page passed. The model asks for a page the emulated units do not have (the
// informational exceptions page), so that a stick answers the model as it answered the target.
constexpr UCHAR kInformationalExceptionsPage = 0x1C;

}  // namespace

const std::vector<UnitInfo> &ClassDriver::StartUnits()
{
    units_.clear();
    for (const standin::LogicalUnit &scanned : adapter_.Units()) {
        UnitInfo unit;
        unit.address = {scanned.pathId, scanned.targetId, scanned.lun};
        ReadIdentity(unit, scanned);
        bool disk = unit.identity.deviceType == kDirectAccessDevice;
        if ((disk ? StartDisk(unit) : BringUp(unit)).Ok()) {
            Claim(unit);
        }
        unit.nextMediaPoll = time_.Now() + settings_.mediaPollMicroseconds;
        units_.push_back(unit);
    }
    return units_;
}

// The unit answered INQUIRY in the bus scan already; its own answer now is preferred, the
// scan's data stand in when it fails.
void ClassDriver::ReadIdentity(UnitInfo &unit, const standin::LogicalUnit &scanned)
{
    std::array<std::uint8_t, kStandardInquiryBytes> data{};
    IoResult result = Execute(unit, Piece::DataIn(InquiryCdb(kStandardInquiryBytes), data));
    auto identity = ParseInquiry(result.Ok() ? std::span<const UCHAR>(data)
                                             : std::span<const UCHAR>(scanned.inquiry));
    if (identity) {
        unit.identity = *identity;
    }
}

// A disk's first start, in the order the target's class driver sent it. A disk whose capacity
// cannot be read has no medium for now, and is looked at again once a second.
IoResult ClassDriver::StartDisk(UnitInfo &unit)
{
    unit.ready = false;
    IoResult result = ReadCapacity(unit);
    if (!result.Ok()) {
        return result;
    }
    std::vector<std::uint8_t> block(unit.capacity.blockSize);
    for (int read = 0; read < kFirstBlockReads; ++read) {
        Execute(unit, Piece::DataIn(ReadWrite10Cdb(SCSIOP_READ, 0, 1), block));
    }
    result = ReadCapacity(unit);
    if (!result.Ok()) {
        return result;
    }
    AskInformationalExceptions(unit);
    std::array<std::uint8_t, kClassInquiryBytes> inquiry{};
    for (int ask = 0; ask < kFullInquiries; ++ask) {
        Execute(unit, Piece::DataIn(InquiryCdb(kClassInquiryBytes), inquiry));
    }
    AskInformationalExceptions(unit);
    AskInformationalExceptions(unit);
    ReadWriteProtection(unit);
    unit.ready = true;
    return result;
}

// A medium found again after it was missing, or looked for before a use: TEST UNIT READY,
// retried while the unit is becoming ready or reports a unit attention (the retry policy),
// then the medium's size and write protection.
IoResult ClassDriver::BringUp(UnitInfo &unit, ULONG timeoutSeconds)
{
    unit.ready = false;
    IoResult result = Execute(unit, Piece::NoData(TestUnitReadyCdb(), 0, timeoutSeconds));
    return result.Ok() ? Size(unit) : result;
}

IoResult ClassDriver::Size(UnitInfo &unit)
{
    unit.ready = false;
    IoResult result = ReadCapacity(unit);
    if (result.Ok()) {
        ReadWriteProtection(unit);
        unit.ready = true;
    }
    return result;
}

IoResult ClassDriver::ReadCapacity(UnitInfo &unit)
{
    std::array<std::uint8_t, kReadCapacity10Bytes> capacity{};
    IoResult result = Execute(unit, Piece::DataIn(ReadCapacity10Cdb(), capacity));
    if (!result.Ok()) {
        return result;
    }
    auto parsed = ParseReadCapacity10(capacity);
    if (!parsed) {
        return IoResult::Without(IoStatus::Failed, SRB_STATUS_ERROR);
    }
    unit.capacity = *parsed;
    return result;
}

// Whatever the answer, nothing depends on it.
void ClassDriver::AskInformationalExceptions(UnitInfo &unit)
{
    std::array<std::uint8_t, kModeSenseBytes> data{};
    Execute(unit, Piece::DataIn(ModeSense6Cdb(kInformationalExceptionsPage, kModeSenseBytes), data));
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
