/*
 * Builds the record and data buffer that a test sends to the companion, and copies the data out
 * again afterwards.
 */
#include "tests/support/companion_requests.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace bulkscsi::test {

// A command without data still gets a one-byte buffer, but its DataBuffer is not set.
CommandRecord::CommandRecord(std::uint8_t lun, const std::vector<std::uint8_t> &cdb,
                             std::size_t dataLength, ULONG flags)
    : record_(sizeof(USB_COMMAND_BLOCK)), data_(dataLength == 0 ? 1 : dataLength)
{
    USB_COMMAND_BLOCK &block = Block();
    block.Lun = lun;
    block.CdbLength = static_cast<UCHAR>(cdb.size());
    // Copies no more than the field holds, while CdbLength keeps the full size given.
    std::copy_n(cdb.begin(), std::min(cdb.size(), sizeof block.Cdb), block.Cdb);
    block.Flags = flags;
    block.DataLength = static_cast<ULONG>(dataLength);
    if (dataLength != 0) {
        auto address = reinterpret_cast<std::uintptr_t>(data_.data());
        block.DataBuffer = static_cast<ULONG>(address);
        // The field has 32 bits: an address of 0x120000000 would be stored as 0x20000000, so a
        // changed value is refused.
        if (block.DataBuffer != address) {
            throw std::runtime_error(
                "system memory lies above 4 GiB; the host cannot run this test");
        }
    }
}

// Goes by the record's DataLength, so a command without data gives an empty vector.
std::vector<std::uint8_t> CommandRecord::DataBytes() const
{
    return std::vector<std::uint8_t>(data_.data(), data_.data() + Block().DataLength);
}

}  // namespace bulkscsi::test
