#include "devices/emulated/cdb.h"

#include "scsitext/big_endian.h"

namespace device {
namespace {

bool Bit(CdbBytes cdb, std::size_t byte, unsigned bit) { return ((cdb[byte] >> bit) & 1u) != 0; }

std::uint16_t Field16(CdbBytes cdb, std::size_t offset)
{
    return static_cast<std::uint16_t>(scsitext::ReadBigEndian(cdb, offset, 2));
}

std::uint32_t Field32(CdbBytes cdb, std::size_t offset)
{
    return static_cast<std::uint32_t>(scsitext::ReadBigEndian(cdb, offset, 4));
}

}  // namespace

std::size_t CdbLengthOf(std::uint8_t opcode)
{
    switch (opcode >> 5) {
    case 0:
        return 6;
    case 1:
    case 2:
        return 10;
    case 4:
        return 16;
    case 5:
        return 12;
    default:
        return 0;
    }
}

// SPC-4 INQUIRY.
InquiryCdb ParseInquiry(CdbBytes cdb) { return {Bit(cdb, 1, 0), cdb[2], Field16(cdb, 3)}; }

// SPC-4 REQUEST SENSE. The DESC bit is not read: this device has fixed-format sense only,
// which SPC-4 allows it to return whatever DESC asks for.
RequestSenseCdb ParseRequestSense(CdbBytes cdb) { return {cdb[4]}; }

// SPC-4 MODE SENSE(6).
ModeSenseCdb ParseModeSense6(CdbBytes cdb)
{
    return {false, Bit(cdb, 1, 3), static_cast<std::uint8_t>(cdb[2] >> 6),
            static_cast<std::uint8_t>(cdb[2] & 0x3F), cdb[4]};
}

// SPC-4 MODE SENSE(10).
ModeSenseCdb ParseModeSense10(CdbBytes cdb)
{
    return {true, Bit(cdb, 1, 3), static_cast<std::uint8_t>(cdb[2] >> 6),
            static_cast<std::uint8_t>(cdb[2] & 0x3F), Field16(cdb, 7)};
}

// SBC-3 START STOP UNIT: LOEJ is bit 1 and START bit 0 of byte 4.
StartStopCdb ParseStartStop(CdbBytes cdb) { return {Bit(cdb, 4, 0), Bit(cdb, 4, 1)}; }

// SBC-3 PREVENT ALLOW MEDIUM REMOVAL: any nonzero PREVENT field prevents.
PreventAllowCdb ParsePreventAllow(CdbBytes cdb) { return {(cdb[4] & 0x03) != 0}; }

// SBC-3 READ CAPACITY(10).
ReadCapacityCdb ParseReadCapacity(CdbBytes cdb) { return {Field32(cdb, 2), Bit(cdb, 8, 0)}; }

// SBC-3 5.15 READ(10), and WRITE(10) with the same layout.
ReadWrite10Cdb ParseReadWrite10(CdbBytes cdb) { return {Field32(cdb, 2), Field16(cdb, 7)}; }

// MMC-6 READ TOC/PMA/ATIP: MSF is bit 1 of byte 1, the format the low nibble of byte 2.
ReadTocCdb ParseReadToc(CdbBytes cdb)
{
    return {Bit(cdb, 1, 1), static_cast<std::uint8_t>(cdb[2] & 0x0F), cdb[6], Field16(cdb, 7)};
}

}  // namespace device
