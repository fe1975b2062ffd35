// The SCSI commands the class-driver model sends, as CDBs, and the parameter data they bring
// back, decoded. Every multi-byte SCSI field is big-endian (SAM-5).
// Runs on: the class-driver model's thread (the driving thread), at PASSIVE_LEVEL, and a
// benchmark's thread that builds the same CDBs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "standin/scsiport.h"

namespace classdriver {

struct Cdb {
    std::array<UCHAR, 16> bytes{};
    UCHAR length = 0;
    UCHAR OperationCode() const { return bytes[0]; }
};

// The peripheral device type of a CD/DVD unit (SPC-4 6.4.2).
inline constexpr UCHAR kCdDvdDevice = 0x05;
// The peripheral device type of a disk (SPC-4 6.4.2).
inline constexpr UCHAR kDirectAccessDevice = 0x00;
inline constexpr UCHAR kStandardInquiryBytes = 36;
// The INQUIRY allocation length the target system's class driver asks with.
inline constexpr UCHAR kClassInquiryBytes = 255;
inline constexpr UCHAR kReadCapacity10Bytes = 8;
// MODE SENSE for every page (SPC-4 7.5.1, page code 0x3F).
inline constexpr UCHAR kAllModePages = 0x3F;
inline constexpr UCHAR kModeSenseBytes = 192;
// A READ(10) or WRITE(10) moves at most this many blocks (SBC-3 5.11: a 16-bit count).
inline constexpr std::uint32_t kMaxBlocksPerCdb = 0xFFFF;
// The highest block a 10-byte CDB addresses.
inline constexpr std::uint64_t kLastAddressable10 = 0xFFFFFFFF;

Cdb TestUnitReadyCdb();
Cdb InquiryCdb(UCHAR allocationLength);
Cdb ReadCapacity10Cdb();
// PREVENT ALLOW MEDIUM REMOVAL (SPC-4 6.13): prevent, or allow, removal of the medium.
Cdb PreventAllowCdb(bool prevent);
Cdb ModeSense6Cdb(UCHAR pageCode, UCHAR allocationLength);
Cdb ModeSense10Cdb(UCHAR pageCode, USHORT allocationLength);
// SYNCHRONIZE CACHE(10) (SBC-3) of the whole medium.
Cdb SynchronizeCache10Cdb();
// READ(10) or WRITE(10), by operation code.
Cdb ReadWrite10Cdb(UCHAR operationCode, std::uint32_t logicalBlock, std::uint16_t blocks);

// The logical block address and block count of a READ(10) or WRITE(10) CDB.
struct BlockSpan {
    std::uint32_t logicalBlock;
    std::uint16_t blocks;
};
BlockSpan BlockSpanOf(const Cdb &cdb);

// Standard INQUIRY data (SPC-4 6.4.2), with the identification strings trimmed of padding.
struct InquiryData {
    UCHAR deviceType;
    bool removable;
    std::string vendor;
    std::string product;
    std::string revision;
};
std::optional<InquiryData> ParseInquiry(std::span<const UCHAR> data);

// READ CAPACITY(10) data (SBC-3 5.15.2): the last block's address and the block length.
struct Capacity {
    std::uint64_t blocks;
    std::uint32_t blockSize;
};
std::optional<Capacity> ParseReadCapacity10(std::span<const UCHAR> data);

// The WP bit of the mode parameter header's device-specific parameter (SBC-3 6.4.1).
std::optional<bool> ModeSenseWriteProtected(std::span<const UCHAR> data, bool tenByteHeader);

}  // namespace classdriver
