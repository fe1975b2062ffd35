/*
 * Carries out SCSI commands against a vector of bytes, one command at a time. Run gives out a
 * callback that passes each command record to Carry, which first takes the next scripted status
 * for the operation code and answers with data or moves blocks only if that status is success.
 * Script and SetWriteProtected take the same mutex as Carry, so they may be called while commands
 * arrive on another thread. NextStatus and Transfer take no lock themselves and rely on Carry
 * holding it.
 */
#include "tests/classdriver/scripted_disk.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "standin/scsi.h"

namespace bulkscsi::test {
namespace {

// Shifts the bytes in from the most significant on: {0x01, 0x2C} with width 2 gives 300. A width
// above 4 would push the first bytes out of the result.
std::uint32_t BigEndian(const UCHAR *bytes, int width)
{
    std::uint32_t value = 0;
    for (int index = 0; index < width; ++index) {
        value = value << 8 | bytes[index];
    }
    return value;
}

void PutBigEndian(UCHAR *bytes, int width, std::uint32_t value)
{
    for (int index = width - 1; index >= 0; --index, value >>= 8) {
        bytes[index] = static_cast<UCHAR>(value);
    }
}

// Copies no more than the sender's buffer holds, so a short DataLength cuts the answer off;
// DataLength itself is not lowered when the answer is shorter.
void Answer(USB_COMMAND_BLOCK &record, const UCHAR *data, std::size_t bytes)
{
    std::memcpy(DataAddress(record), data, std::min<std::size_t>(bytes, record.DataLength));
}

}  // namespace

ScriptedDisk::ScriptedDisk(std::uint32_t blocks) : medium_(std::size_t{blocks} * kBlockSize) {}

void ScriptedDisk::Script(UCHAR operationCode, std::vector<UCHAR> deviceStatuses)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // New codes queue behind those not yet used up, so two calls for one operation code add up.
    auto &script = scripts_[operationCode];
    script.insert(script.end(), deviceStatuses.begin(), deviceStatuses.end());
}

void ScriptedDisk::SetWriteProtected(bool writeProtected)
{
    std::lock_guard<std::mutex> lock(mutex_);
    writeProtected_ = writeProtected;
}

CommandRun ScriptedDisk::Run()
{
    return [this](USB_COMMAND_BLOCK &record) { Carry(record); };
}

UCHAR ScriptedDisk::NextStatus(UCHAR operationCode)
{
    auto &script = scripts_[operationCode];
    if (script.empty()) {
        return CMD_STATUS_SUCCESS;
    }
    UCHAR status = script.front();
    script.pop_front();
    return status;
}

void ScriptedDisk::Carry(USB_COMMAND_BLOCK &record)
{
    std::lock_guard<std::mutex> lock(mutex_);
    UCHAR operationCode = record.Cdb[0];
    record.Status = NextStatus(operationCode);
    // A scripted error goes before write protection, and a refused write has still used up its
    // script entry.
    if (operationCode == SCSIOP_WRITE && writeProtected_ && record.Status == CMD_STATUS_SUCCESS) {
        record.Status = CMD_STATUS_WRITE_PROTECTED;
    }
    if (record.Status != CMD_STATUS_SUCCESS) {
        return;
    }
    switch (operationCode) {
    case SCSIOP_INQUIRY: {
        // 31 counts the bytes after the fifth: 36 - 5. The 0x80 in the second byte marks the
        // medium as removable.
        std::array<UCHAR, 36> data{0x00, 0x80, 0x05, 0x02, 31};
        std::memcpy(&data[8], "SCRIPTEDTest Disk       0001", 28);
        Answer(record, data.data(), data.size());
        break;
    }
    case SCSIOP_READ_CAPACITY: {
        std::array<UCHAR, 8> data{};
        // READ CAPACITY reports the address of the last block, not the number of blocks: a disk of
        // 300 blocks answers 299.
        PutBigEndian(&data[0], 4, static_cast<std::uint32_t>(medium_.size() / kBlockSize - 1));
        PutBigEndian(&data[4], 4, kBlockSize);
        Answer(record, data.data(), data.size());
        break;
    }
    case SCSIOP_MODE_SENSE: {
        std::array<UCHAR, 4> header{3, 0, static_cast<UCHAR>(writeProtected_ ? 0x80 : 0), 0};
        Answer(record, header.data(), header.size());
        break;
    }
    case SCSIOP_READ:
        Transfer(record, false);
        break;
    case SCSIOP_WRITE:
        Transfer(record, true);
        break;
    default:
        break;
    }
}

void ScriptedDisk::Transfer(USB_COMMAND_BLOCK &record, bool toDevice)
{
    // READ(10) and WRITE(10) share this layout: the block address in bytes 2 to 5, the block count
    // in bytes 7 and 8.
    std::size_t offset = std::size_t{BigEndian(&record.Cdb[2], 4)} * kBlockSize;
    std::size_t bytes = std::size_t{BigEndian(&record.Cdb[7], 2)} * kBlockSize;
    bytes = std::min<std::size_t>(bytes, record.DataLength);
    // Checked before any copy, so a transfer that runs past the end moves nothing at all.
    if (offset + bytes > medium_.size()) {
        record.Status = CMD_STATUS_HARDWARE_ERROR;
        return;
    }
    auto *data = static_cast<std::uint8_t *>(DataAddress(record));
    if (toDevice) {
        std::memcpy(&medium_[offset], data, bytes);
    } else {
        std::memcpy(data, &medium_[offset], bytes);
    }
}

}  // namespace bulkscsi::test
