// What may reach a real device whose data the run must not change: command block wrappers of
// commands that only read or ask (reads, INQUIRY, READ CAPACITY, MODE SENSE, ...), with no data
// for the device. Everything else the host would send (any write, FORMAT UNIT, MODE SELECT, a
// data stage to the device) is kept from it.
// Runs on: the thread that submits the bulk-out transfer to the bus, at its IRQL.
#pragma once

#include <cstdint>
#include <span>

namespace realusb {

// A bulk OUT transfer's bytes; true when they may go to a device that must not be written.
bool ReadOnlyAllows(std::span<const std::uint8_t> bulkOut);

// Whether the bytes are a Bulk-Only command block wrapper (31 bytes, signature "USBC").
bool IsCommandBlock(std::span<const std::uint8_t> bulkOut);

}  // namespace realusb
