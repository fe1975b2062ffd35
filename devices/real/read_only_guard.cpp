#include "devices/real/read_only_guard.h"

#include <algorithm>
#include <array>

namespace realusb {
namespace {

// BOT 5.1: the wrapper's fields.
constexpr std::size_t kWrapperLength = 31;
constexpr std::size_t kDataLengthAt = 8;
constexpr std::size_t kFlagsAt = 12;
constexpr std::size_t kCommandAt = 15;
constexpr std::uint8_t kDataIn = 0x80;

// SCSI operation codes that read the medium or ask the device, and change nothing on it.
constexpr std::array<std::uint8_t, 22> kReadingCommands{
    0x00,  // TEST UNIT READY
    0x03,  // REQUEST SENSE
    0x08,  // READ(6)
    0x12,  // INQUIRY
    0x1A,  // MODE SENSE(6)
    0x1B,  // START STOP UNIT
    0x1E,  // PREVENT ALLOW MEDIUM REMOVAL
    0x23,  // READ FORMAT CAPACITIES
    0x25,  // READ CAPACITY(10)
    0x28,  // READ(10)
    0x2F,  // VERIFY(10)
    0x35,  // SYNCHRONIZE CACHE(10)
    0x43,  // READ TOC
    0x46,  // GET CONFIGURATION
    0x4A,  // GET EVENT STATUS NOTIFICATION
    0x51,  // READ DISC INFORMATION
    0x5A,  // MODE SENSE(10)
    0x88,  // READ(16)
    0x9E,  // SERVICE ACTION IN (READ CAPACITY(16))
    0xA0,  // REPORT LUNS
    0xA8,  // READ(12)
    0xBD,  // MECHANISM STATUS
};

}  // namespace

bool IsCommandBlock(std::span<const std::uint8_t> bulkOut)
{
    return bulkOut.size() == kWrapperLength && bulkOut[0] == 'U' && bulkOut[1] == 'S' &&
           bulkOut[2] == 'B' && bulkOut[3] == 'C';
}

bool ReadOnlyAllows(std::span<const std::uint8_t> bulkOut)
{
    if (!IsCommandBlock(bulkOut)) {
        return false;  // a data stage to the device
    }
    bool noData = std::all_of(bulkOut.begin() + kDataLengthAt, bulkOut.begin() + kDataLengthAt + 4,
                              [](std::uint8_t byte) { return byte == 0; });
    if (!noData && (bulkOut[kFlagsAt] & kDataIn) == 0) {
        return false;
    }
    return std::find(kReadingCommands.begin(), kReadingCommands.end(), bulkOut[kCommandAt]) !=
           kReadingCommands.end();
}

}  // namespace realusb
