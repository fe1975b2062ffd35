#include "tests/support/record_transport.h"

#include <cstdint>
#include <optional>

#include "scsitext/hex.h"
#include "platform/runtime/system_memory.h"
#include "platform/runtime/verifier.h"

namespace bulkscsi::test {
namespace {

// With CMD_FLAG_DIRECT the other bits are the request's own SRB flags, not a direction of the
// record's; only a staged READ(10) or WRITE(10) tells the device which way its data go.
device::DataDirection DirectionOf(ULONG flags)
{
    if ((flags & CMD_FLAG_DIRECT) != 0) {
        return device::DataDirection::Unspecified;
    }
    if ((flags & CMD_FLAG_DATA_OUT) != 0) {
        return device::DataDirection::Out;
    }
    return (flags & CMD_FLAG_DATA_IN) != 0 ? device::DataDirection::In : device::DataDirection::Unspecified;
}

std::string DescribeData(const USB_COMMAND_BLOCK &command)
{
    return "command record " + standin::DescribeAddress(&command) + ": DataBuffer " +
           scsitext::Hex(command.DataBuffer, 8) + ", DataLength " +
           std::to_string(command.DataLength);
}

// The record's 32-bit DataBuffer as the buffer it names. A real companion would fault on an
// address outside system space; this one reports the broken contract and touches nothing.
std::optional<std::span<std::uint8_t>> DataOf(const USB_COMMAND_BLOCK &command)
{
    if (command.DataLength == 0) {
        return std::span<std::uint8_t>{};
    }
    std::uint64_t first = command.DataBuffer;
    std::uint64_t last = first + command.DataLength - 1;
    bool inSystemMemory =
        first != 0 && last <= UINTPTR_MAX &&
        standin::IsSystemMemory(reinterpret_cast<void *>(static_cast<uintptr_t>(first))) &&
        standin::IsSystemMemory(reinterpret_cast<void *>(static_cast<uintptr_t>(last)));
    if (!inSystemMemory) {
        standin::Verifier::Report(standin::Rule::CommandDataOutsideSystemMemory,
                                  DescribeData(command));
        return std::nullopt;
    }
    return std::span<std::uint8_t>(
        reinterpret_cast<std::uint8_t *>(static_cast<uintptr_t>(first)), command.DataLength);
}

device::CommandResult Run(const USB_COMMAND_BLOCK &command, Units units, device::Time now)
{
    if (command.Lun >= units.size()) {
        return device::Condition::NoSuchUnit;
    }
    if (command.CdbLength > CDB_BYTES) {
        return device::Condition::InvalidField;
    }
    std::optional<std::span<std::uint8_t>> data = DataOf(command);
    if (!data) {
        return device::Condition::HardwareFault;
    }
    device::CdbBytes cdb(command.Cdb, command.CdbLength);
    return units[command.Lun]->Execute(cdb, {*data, DirectionOf(command.Flags)}, now);
}

}  // namespace

device::CommandResult CarryCommand(USB_COMMAND_BLOCK &command, Units units, device::Time now)
{
    device::CommandResult result = Run(command, units, now);
    WriteDeviceStatus(command, DeviceStatusOf(result.condition));
    return result;
}

void WriteDeviceStatus(USB_COMMAND_BLOCK &command, std::uint8_t code)
{
    reinterpret_cast<std::uint8_t *>(&command.Status)[0] = code;
}

}  // namespace bulkscsi::test
