// The adapter driver's side of the companion contract, as a test plays it: one request sent to
// the companion's device and waited for, and the command record with its data buffer in system
// memory, as the adapter keeps them, and the CDBs they carry.
// Runs on: the thread that plays the adapter (the test's, or one it starts), at PASSIVE_LEVEL.
#pragma once

#include <cstdint>
#include <vector>

#include "contract/bulk_interface.h"
#include "platform/runtime/system_memory.h"
#include "tests/support/sent_request.h"

namespace bulkscsi::test {

using Bytes = std::vector<std::uint8_t>;

// READ(10) and WRITE(10) of a run of blocks.
Bytes Read10(ULONG lba, USHORT blocks);
Bytes Write10(ULONG lba, USHORT blocks);

class CommandRecord {
public:
    // A fresh record whose data buffer, of the given size, starts at Data().
    USB_COMMAND_BLOCK &Build(const Bytes &cdb, ULONG flags, ULONG dataLength);
    USB_COMMAND_BLOCK *get() const { return record_.as<USB_COMMAND_BLOCK>(); }
    UCHAR DeviceStatus() const { return static_cast<UCHAR>(get()->Status); }
    PUCHAR Data() const { return data_.data(); }
    std::size_t Room() const { return data_.size(); }

private:
    standin::SystemBuffer record_{sizeof(USB_COMMAND_BLOCK)};
    standin::SystemBuffer data_{0x10000};
};

}  // namespace bulkscsi::test
