/*
 * Builds command descriptor blocks for the class driver and decodes the data that units send back.
 * Each builder starts from Make, which leaves all bytes but the operation code zero, and then sets
 * only the fields its command needs. The parsers of returned data check the length before they
 * read, and give an empty result rather than decode a short buffer.
 */
#include "classdriver/scsi_commands.h"

#include "scsitext/big_endian.h"
#include "scsitext/device_text.h"

namespace classdriver {
namespace {

constexpr UCHAR kSixByte = 6;
constexpr UCHAR kTenByte = 10;
constexpr UCHAR kDeviceTypeMask = 0x1F;
constexpr UCHAR kRemovableBit = 0x80;
constexpr UCHAR kWriteProtectBit = 0x80;

Cdb Make(UCHAR operationCode, UCHAR length)
{
    Cdb cdb;
    cdb.bytes[0] = operationCode;
    cdb.length = length;
    return cdb;
}

std::string Trimmed(std::span<const UCHAR> field)
{
    std::string text = scsitext::DeviceText(
        std::string_view(reinterpret_cast<const char *>(field.data()), field.size()));
    // Only trailing spaces are cut; a field of nothing but spaces finds no last character and
    // becomes an empty string.
    std::size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

}  // namespace

Cdb TestUnitReadyCdb() { return Make(SCSIOP_TEST_UNIT_READY, kSixByte); }

Cdb InquiryCdb(UCHAR allocationLength)
{
    Cdb cdb = Make(SCSIOP_INQUIRY, kSixByte);
    cdb.bytes[4] = allocationLength;
    return cdb;
}

Cdb ReadCapacity10Cdb() { return Make(SCSIOP_READ_CAPACITY, kTenByte); }

Cdb PreventAllowCdb(bool prevent)
{
    Cdb cdb = Make(SCSIOP_MEDIUM_REMOVAL, kSixByte);
    cdb.bytes[4] = prevent ? 1 : 0;
    return cdb;
}

Cdb ModeSense6Cdb(UCHAR pageCode, UCHAR allocationLength)
{
    Cdb cdb = Make(SCSIOP_MODE_SENSE, kSixByte);
    cdb.bytes[2] = pageCode;
    cdb.bytes[4] = allocationLength;
    return cdb;
}

Cdb ModeSense10Cdb(UCHAR pageCode, USHORT allocationLength)
{
    Cdb cdb = Make(SCSIOP_MODE_SENSE10, kTenByte);
    cdb.bytes[2] = pageCode;
    // The allocation length is two bytes here, so 192 goes into bytes 7 and 8 as 00 C0.
    scsitext::WriteBigEndian(cdb.bytes, 7, 2, allocationLength);
    return cdb;
}

// Block address and count stay zero, which means from block 0 to the end of the medium.
Cdb SynchronizeCache10Cdb() { return Make(SCSIOP_SYNCHRONIZE_CACHE, kTenByte); }

// Block 0x00012345 goes into bytes 2 to 5 as 00 01 23 45, the count into bytes 7 and 8.
Cdb ReadWrite10Cdb(UCHAR operationCode, std::uint32_t logicalBlock, std::uint16_t blocks)
{
    Cdb cdb = Make(operationCode, kTenByte);
    scsitext::WriteBigEndian(cdb.bytes, 2, 4, logicalBlock);
    scsitext::WriteBigEndian(cdb.bytes, 7, 2, blocks);
    return cdb;
}

// The operation code is not checked, so the caller must pass a CDB with the READ(10) layout.
BlockSpan BlockSpanOf(const Cdb &cdb)
{
    return {static_cast<std::uint32_t>(scsitext::ReadBigEndian(cdb.bytes, 2, 4)),
            static_cast<std::uint16_t>(scsitext::ReadBigEndian(cdb.bytes, 7, 2))};
}

std::optional<InquiryData> ParseInquiry(std::span<const UCHAR> data)
{
    if (data.size() < kStandardInquiryBytes) {
        return std::nullopt;
    }
    return InquiryData{static_cast<UCHAR>(data[0] & kDeviceTypeMask),
                       (data[1] & kRemovableBit) != 0, Trimmed(data.subspan(8, 8)),
                       Trimmed(data.subspan(16, 16)), Trimmed(data.subspan(32, 4))};
}

std::optional<Capacity> ParseReadCapacity10(std::span<const UCHAR> data)
{
    if (data.size() < kReadCapacity10Bytes) {
        return std::nullopt;
    }
    std::uint64_t lastBlock = scsitext::ReadBigEndian(data, 0, 4);
    auto blockSize = static_cast<std::uint32_t>(scsitext::ReadBigEndian(data, 4, 4));
    // A zero block size is refused as no answer, since StartDisk sizes its read buffer by this
    // value.
    if (blockSize == 0) {
        return std::nullopt;
    }
    // The unit reports its last address, so 0x3FFF means 16384 blocks; the 64-bit sum keeps
    // 0xFFFFFFFF from wrapping to zero.
    return Capacity{lastBlock + 1, blockSize};
}

std::optional<bool> ModeSenseWriteProtected(std::span<const UCHAR> data, bool tenByteHeader)
{
    // The ten-byte header has a two-byte length field in front, which moves this byte from 2 to 3.
    std::size_t deviceSpecific = tenByteHeader ? 3 : 2;
    if (data.size() <= deviceSpecific) {
        return std::nullopt;
    }
    return (data[deviceSpecific] & kWriteProtectBit) != 0;
}

}  // namespace classdriver
