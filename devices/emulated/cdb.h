// SCSI command descriptor blocks as small typed records: each parser takes the CDB bytes the
// driver sent (at least as many as the command's group code asks for) and names its fields.
// Runs on: the thread that submits the transfer to the bus, at its IRQL, as the unit reads a CDB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace device {

using CdbBytes = std::span<const std::uint8_t>;

// The CDB length that the GROUP CODE of the operation code fixes (SPC-4), or 0 for the reserved
// and vendor-specific groups.
std::size_t CdbLengthOf(std::uint8_t opcode);

struct InquiryCdb {
    bool vitalProductData;
    std::uint8_t pageCode;
    std::uint16_t allocationLength;
};

struct RequestSenseCdb {
    std::uint8_t allocationLength;
};

// MODE SENSE(6) and MODE SENSE(10) carry the same fields at different places.
struct ModeSenseCdb {
    bool tenByte;
    bool disableBlockDescriptors;
    std::uint8_t pageControl;
    std::uint8_t pageCode;
    std::uint16_t allocationLength;
};

struct StartStopCdb {
    bool start;
    bool loadEject;
};

struct PreventAllowCdb {
    bool prevent;
};

struct ReadCapacityCdb {
    std::uint32_t logicalBlockAddress;
    bool partialMediumIndicator;
};

// READ(10) and WRITE(10) share their layout.
struct ReadWrite10Cdb {
    std::uint32_t logicalBlockAddress;
    std::uint16_t transferLength;
};

struct ReadTocCdb {
    bool msf;
    std::uint8_t format;
    std::uint8_t startingTrack;
    std::uint16_t allocationLength;
};

InquiryCdb ParseInquiry(CdbBytes cdb);
RequestSenseCdb ParseRequestSense(CdbBytes cdb);
ModeSenseCdb ParseModeSense6(CdbBytes cdb);
ModeSenseCdb ParseModeSense10(CdbBytes cdb);
StartStopCdb ParseStartStop(CdbBytes cdb);
PreventAllowCdb ParsePreventAllow(CdbBytes cdb);
ReadCapacityCdb ParseReadCapacity(CdbBytes cdb);
ReadWrite10Cdb ParseReadWrite10(CdbBytes cdb);
ReadTocCdb ParseReadToc(CdbBytes cdb);

}  // namespace device
