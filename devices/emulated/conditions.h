// The outcomes a command can have on the emulated device, and for each the device status code
// that goes back in the command record and the sense data REQUEST SENSE reports for it. Every
// status code and sense triple the device produces comes from the one table behind this header.
// Runs on: the thread that submits the transfer to the bus, at its IRQL, as the unit answers.
#pragma once

#include <cstdint>
#include <string_view>

namespace device {

enum class Condition : std::uint8_t {
    Good,
    NoMedium,
    BecomingReady,
    MediumChanged,
    WriteProtected,
    UnrecoveredReadError,
    WriteError,
    HardwareFault,
    InvalidOpcode,
    InvalidField,
    LbaOutOfRange,
    MediumRemovalPrevented,
    DataPhaseError,
    LogicalUnitNotSupported,
    NoSuchUnit,
};

struct SenseCode {
    std::uint8_t key;
    std::uint8_t asc;
    std::uint8_t ascq;
};

// The low byte of the command record's Status for this outcome.
std::uint8_t DeviceStatusOf(Condition condition);
SenseCode SenseOf(Condition condition);
// A short lower-case phrase for traces, e.g. "medium not present".
std::string_view NameOf(Condition condition);

}  // namespace device
