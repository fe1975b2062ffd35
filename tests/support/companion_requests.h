// Reaching the record-level companion the way the driver does: through its interface, with
// internal device-control requests (SentRequest) and the command records they carry.
// Runs on: the test's thread, or a thread it starts, which plays the adapter: PASSIVE_LEVEL.
#pragma once

#include <cstdint>
#include <vector>

#include "contract/bulk_interface.h"
#include "platform/runtime/system_memory.h"
#include "tests/support/sent_request.h"

namespace bulkscsi::test {

// A command record and its data buffer in system memory, as the adapter keeps them.
class CommandRecord {
public:
    CommandRecord(std::uint8_t lun, const std::vector<std::uint8_t> &cdb, std::size_t dataLength,
                  ULONG flags);

    USB_COMMAND_BLOCK &Block() const { return *record_.as<USB_COMMAND_BLOCK>(); }
    std::uint8_t *Data() const { return data_.data(); }
    std::vector<std::uint8_t> DataBytes() const;
    std::uint8_t Status() const { return static_cast<std::uint8_t>(Block().Status); }

private:
    standin::SystemBuffer record_;
    standin::SystemBuffer data_;
};

}  // namespace bulkscsi::test
