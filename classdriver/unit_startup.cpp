// Bringing a logical unit up, as the disk class driver does when it claims one: who it is,
// whether its medium is ready, how large it is, and whether it takes writes.
#include <array>

#include "classdriver/class_driver.h"

namespace classdriver {

const std::vector<UnitInfo> &ClassDriver::StartUnits()
{
    units_.clear();
    for (const standin::LogicalUnit &scanned : adapter_.Units()) {
        UnitInfo unit;
        unit.address = {scanned.pathId, scanned.targetId, scanned.lun};
        ReadIdentity(unit, scanned);
        BringUp(unit);
        units_.push_back(unit);
    }
    return units_;
}

// The unit answered INQUIRY in the bus scan already; its own answer now is preferred, the
// scan's data stand in when it fails.
IoResult ClassDriver::ReadIdentity(UnitInfo &unit, const standin::LogicalUnit &scanned)
{
    std::array<std::uint8_t, kStandardInquiryBytes> data{};
    IoResult result =
        Execute(unit, Piece::DataIn(InquiryCdb(kStandardInquiryBytes), data));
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
IoResult ClassDriver::BringUp(UnitInfo &unit)
{
    unit.ready = false;
    IoResult result = Execute(unit, Piece::NoData(TestUnitReadyCdb()));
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

}  // namespace classdriver
