// What a SCSI command means to move, as the device reads its CDB before the data stage: the
// direction and, at most, how many bytes. The bulk-only transport compares it with what the host
// said it expects (USB MSC BOT 6.7: Dn, Di, Do against Hn, Hi, Ho).
// Runs on: the thread that submits the command's transfer to the bus, at its IRQL.
#pragma once

#include <cstdint>

#include "devices/emulated/cdb.h"
#include "devices/emulated/usb_disk.h"

namespace device {

struct DataIntent {
    DataDirection direction = DataDirection::Unspecified;  // Unspecified: no data stage
    std::uint64_t bytes = 0;  // exactly, for READ(10) and WRITE(10); at most, for the others
};

// A CDB the unit does not know, or one too short for its command, moves nothing: the unit
// answers it without a data stage.
DataIntent IntentOf(CdbBytes cdb, std::uint32_t blockSize);

}  // namespace device
