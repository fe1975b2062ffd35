// Driving the disk model directly: CDBs as the class drivers build them, and one call that runs
// a command against a buffer of the host's data length.
// Runs on: the test's thread, which calls the disk model itself, at PASSIVE_LEVEL.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "devices/emulated/usb_disk.h"
#include "scsitext/big_endian.h"

namespace device {
// So that failed expectations name the outcome.
void PrintTo(Condition condition, std::ostream *out);
}  // namespace device

namespace device::test {

using Bytes = std::vector<std::uint8_t>;

Bytes TestUnitReadyCdb();
Bytes RequestSenseCdb(std::uint8_t allocation = 18);
Bytes InquiryCdb(std::uint16_t allocation = 36, bool vitalProductData = false,
                 std::uint8_t page = 0);
Bytes ModeSense6Cdb(std::uint8_t page, std::uint8_t allocation, bool disableBlocks = false,
                    std::uint8_t pageControl = 0);
Bytes ModeSense10Cdb(std::uint8_t page, std::uint16_t allocation, bool disableBlocks = false,
                     std::uint8_t pageControl = 0);
Bytes StartStopCdb(bool start, bool loadEject);
Bytes PreventAllowCdb(bool prevent);
Bytes ReadCapacityCdb();
Bytes Read10Cdb(std::uint32_t lba, std::uint16_t blocks);
Bytes Write10Cdb(std::uint32_t lba, std::uint16_t blocks);
Bytes ReadTocCdb(bool msf, std::uint8_t format, std::uint8_t track, std::uint16_t allocation);

struct Outcome {
    CommandResult result;
    Bytes data;  // the host's whole buffer after the command
    std::uint8_t Status() const { return DeviceStatusOf(result.condition); }
};

// What the host's buffer holds before a data-in command, so that bytes it leaves show.
inline constexpr std::uint8_t kUnwritten = 0xCC;

// A command that moves no data, or data in, into a buffer of dataLength kUnwritten bytes.
Outcome Send(UsbDisk &disk, const Bytes &cdb, std::size_t dataLength = 0, Time now = Time{0},
            DataDirection direction = DataDirection::Unspecified);
// A command that takes this data out of the host's buffer.
Outcome SendOut(UsbDisk &disk, const Bytes &cdb, Bytes data, Time now = Time{0},
               DataDirection direction = DataDirection::Unspecified);

// REQUEST SENSE's fixed-format data, 18 bytes.
Bytes SenseData(UsbDisk &disk);

// `count` units of the disk model of this many blocks, each otherwise made with these settings.
std::vector<std::unique_ptr<UsbDisk>> Units(std::size_t count, std::uint64_t capacityBlocks,
                                            DiskSettings settings = {});

// Distinct bytes, so that misplaced blocks show.
Bytes Pattern(std::size_t bytes, std::uint8_t seed);

// The fields of the data a command brought back.
using scsitext::ReadBigEndian;

}  // namespace device::test
