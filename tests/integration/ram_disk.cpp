/*
 * Serves SCSI command blocks from a byte vector that acts as the medium. Runner hands out a
 * callable that passes each record to Execute, which picks a case by the first CDB byte, moves the
 * data and puts a failure in the record's Status. Execute and Contents take the same mutex, so a
 * snapshot never shows half a write.
 */
#include "tests/integration/ram_disk.h"

#include <algorithm>
#include <cstring>

#include "standin/scsi.h"

namespace bulkscsi::test {
namespace {

ULONG BigEndian32(const UCHAR *bytes)
{
    return ULONG{bytes[0]} << 24 | ULONG{bytes[1]} << 16 | ULONG{bytes[2]} << 8 | bytes[3];
}

void PutBigEndian32(UCHAR *bytes, ULONG value)
{
    bytes[0] = static_cast<UCHAR>(value >> 24);
    bytes[1] = static_cast<UCHAR>(value >> 16);
    bytes[2] = static_cast<UCHAR>(value >> 8);
    bytes[3] = static_cast<UCHAR>(value);
}

}  // namespace

CommandRun RamDisk::Runner()
{
    // The callable holds a bare pointer to this disk, so the disk must outlive whoever keeps it.
    return [this](USB_COMMAND_BLOCK &record) { Execute(record); };
}

std::vector<UCHAR> RamDisk::Contents() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

void RamDisk::Execute(USB_COMMAND_BLOCK &record)
{
    auto *data = static_cast<UCHAR *>(DataAddress(record));
    std::lock_guard<std::mutex> lock(mutex_);
    switch (record.Cdb[0]) {
    case SCSIOP_INQUIRY: {
        UCHAR inquiry[36] = {0x00, 0x80, 0x02, 0x02, 31};
        std::memcpy(inquiry + 8, "BULKTEST", 8);
        std::memcpy(inquiry + 16, "RAM DISK        ", 16);
        std::memcpy(inquiry + 32, "1.00", 4);
        std::memcpy(data, inquiry, std::min<ULONG>(record.DataLength, sizeof(inquiry)));
        break;
    }
    case SCSIOP_READ_CAPACITY:
        // The answer is the last block's address, not the count: 1024 blocks give 1023.
        PutBigEndian32(data, static_cast<ULONG>(bytes_.size() / kBlockBytes) - 1);
        PutBigEndian32(data + 4, kBlockBytes);
        break;
    case SCSIOP_READ:
    case SCSIOP_WRITE: {
        size_t offset = size_t{BigEndian32(record.Cdb + 2)} * kBlockBytes;
        // The CDB counts blocks, high byte first: bytes 0 and 8 give 8 * 512 = 4096 bytes.
        size_t length = (size_t{record.Cdb[7]} << 8 | record.Cdb[8]) * kBlockBytes;
        if (offset + length > bytes_.size() || length > record.DataLength) {
            record.Status = CMD_STATUS_HARDWARE_ERROR;
            return;
        }
        // A read takes its status from readStatus and leaves the buffer untouched unless that is
        // success.
        if (record.Cdb[0] == SCSIOP_WRITE) {
            std::memcpy(bytes_.data() + offset, data, length);
        } else if ((record.Status = readStatus) == CMD_STATUS_SUCCESS) {
            std::memcpy(data, bytes_.data() + offset, length);
        }
        break;
    }
    default:
        break;  // TEST UNIT READY and the rest succeed without data
    }
}

}  // namespace bulkscsi::test
