#include "devices/emulated/conditions.h"

#include <array>

#include "contract/bulk_interface.h"
#include "standin/scsi.h"

namespace device {
namespace {

struct ConditionRow {
    Condition condition;
    std::uint8_t deviceStatus;
    SenseCode sense;
    std::string_view name;
};

// A stick reports a command's outcome only as one of the device status codes; its sense data
// can say more. Errors of the request itself (unknown opcode, bad CDB field, address out of
// range, a transfer that disagrees with the CDB) have no code of their own, so they travel as
// CMD_STATUS_HARDWARE_ERROR, the one generic code, while REQUEST SENSE tells the precise reason.
// Sense keys and ASC/ASCQ values: SPC-4 4.5.6, sense key and sense code definitions.
constexpr std::array<ConditionRow, 15> kConditions{{
    {Condition::Good, CMD_STATUS_SUCCESS, {SCSI_SENSE_NO_SENSE, 0x00, 0x00}, "good"},
    {Condition::NoMedium, CMD_STATUS_NO_MEDIUM,
     {SCSI_SENSE_NOT_READY, SCSI_ADSENSE_NO_MEDIA_IN_DEVICE, 0x00}, "medium not present"},
    {Condition::BecomingReady, CMD_STATUS_BECOMING_READY,
     {SCSI_SENSE_NOT_READY, SCSI_ADSENSE_LUN_NOT_READY, SCSI_SENSEQ_BECOMING_READY},
     "becoming ready"},
    {Condition::MediumChanged, CMD_STATUS_MEDIUM_CHANGED,
     {SCSI_SENSE_UNIT_ATTENTION, SCSI_ADSENSE_MEDIUM_CHANGED, 0x00}, "medium may have changed"},
    {Condition::WriteProtected, CMD_STATUS_WRITE_PROTECTED,
     {SCSI_SENSE_DATA_PROTECT, SCSI_ADSENSE_WRITE_PROTECT, 0x00}, "write protected"},
    {Condition::UnrecoveredReadError, CMD_STATUS_MEDIUM_ERROR,
     {SCSI_SENSE_MEDIUM_ERROR, 0x11, 0x00}, "unrecovered read error"},
    {Condition::WriteError, CMD_STATUS_MEDIUM_ERROR, {SCSI_SENSE_MEDIUM_ERROR, 0x0C, 0x00},
     "write error"},
    {Condition::HardwareFault, CMD_STATUS_HARDWARE_ERROR,
     {SCSI_SENSE_HARDWARE_ERROR, 0x44, 0x00}, "internal target failure"},
    {Condition::InvalidOpcode, CMD_STATUS_HARDWARE_ERROR,
     {SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_COMMAND, 0x00},
     "invalid command operation code"},
    {Condition::InvalidField, CMD_STATUS_HARDWARE_ERROR,
     {SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB, 0x00}, "invalid field in CDB"},
    {Condition::LbaOutOfRange, CMD_STATUS_HARDWARE_ERROR,
     {SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_BLOCK, 0x00}, "LBA out of range"},
    {Condition::MediumRemovalPrevented, CMD_STATUS_HARDWARE_ERROR,
     {SCSI_SENSE_ILLEGAL_REQUEST, 0x53, 0x02}, "medium removal prevented"},
    // The transfer the CDB asks for disagrees with the host's data length or direction; a
    // bulk-only device answers that with a phase error (USB MSC BOT 6.7, the thirteen cases).
    {Condition::DataPhaseError, CMD_STATUS_HARDWARE_ERROR, {0x0B, 0x4B, 0x00},
     "data phase error"},
    // A unit that is not there (yet), or an empty drive that answers so: as the companion
    // driver reports it, a unit without a medium for now.
    {Condition::LogicalUnitNotSupported, CMD_STATUS_NO_MEDIUM,
     {SCSI_SENSE_ILLEGAL_REQUEST, 0x25, 0x00}, "logical unit not supported"},
    // A record for a unit beyond the device's count: the companion driver sends no command
    // block for it and fails it as a hardware error.
    {Condition::NoSuchUnit, CMD_STATUS_HARDWARE_ERROR, {SCSI_SENSE_ILLEGAL_REQUEST, 0x25, 0x00},
     "no such logical unit"},
}};

constexpr const ConditionRow &RowOf(Condition condition)
{
    return kConditions[static_cast<std::size_t>(condition)];
}

// The table is indexed by the enumeration; a row out of place would mislabel an outcome.
constexpr bool RowsInOrder()
{
    for (std::size_t index = 0; index < kConditions.size(); ++index) {
        if (static_cast<std::size_t>(kConditions[index].condition) != index) {
            return false;
        }
    }
    return true;
}
static_assert(RowsInOrder(), "one row per condition, in the order of the enumeration");

}  // namespace

std::uint8_t DeviceStatusOf(Condition condition) { return RowOf(condition).deviceStatus; }

SenseCode SenseOf(Condition condition) { return RowOf(condition).sense; }

std::string_view NameOf(Condition condition) { return RowOf(condition).name; }

}  // namespace device
