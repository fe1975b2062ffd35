// The record-level companion's transport: reads one command record as the driver left it,
// hands its CDB and data buffer to the addressed unit, and writes the outcome back into the
// record's Status. It never parses a CDB; the disk model never sees the record.
// Runs on: the sender's thread, inside the companion's dispatch routine, at PASSIVE_LEVEL.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "devices/emulated/usb_disk.h"
#include "contract/bulk_interface.h"

namespace bulkscsi::test {

using Units = std::span<const std::unique_ptr<device::UsbDisk>>;

device::CommandResult CarryCommand(USB_COMMAND_BLOCK &command, Units units, device::Time now);

// The device status code is the byte at offset 32; the three bytes after it are not the
// device's to write.
void WriteDeviceStatus(USB_COMMAND_BLOCK &command, std::uint8_t code);

}  // namespace bulkscsi::test
