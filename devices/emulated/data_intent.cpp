/*
 * Works out a command's data stage from its CDB and the block size alone: the operation code picks
 * the parser, and the parsed transfer or allocation length gives the bytes.
 */
#include "devices/emulated/data_intent.h"

#include "devices/emulated/parameter_data.h"
#include "standin/scsi.h"

namespace device {
namespace {

DataIntent In(std::uint64_t bytes)
{
    // A zero length means no data stage, so the result carries no direction either.
    return bytes == 0 ? DataIntent{} : DataIntent{DataDirection::In, bytes};
}

}  // namespace

DataIntent IntentOf(CdbBytes cdb, std::uint32_t blockSize)
{
    if (cdb.empty() || cdb.size() < CdbLengthOf(cdb[0])) {
        return {};
    }
    switch (cdb[0]) {
    case SCSIOP_READ:
        // Widened before multiplying, so the product is formed in 64 bits; 8 blocks of 512 bytes
        // give 4096.
        return In(std::uint64_t{ParseReadWrite10(cdb).transferLength} * blockSize);
    case SCSIOP_WRITE: {
        std::uint64_t bytes = std::uint64_t{ParseReadWrite10(cdb).transferLength} * blockSize;
        return bytes == 0 ? DataIntent{} : DataIntent{DataDirection::Out, bytes};
    }
    case SCSIOP_INQUIRY: return In(ParseInquiry(cdb).allocationLength);
    case SCSIOP_REQUEST_SENSE: return In(ParseRequestSense(cdb).allocationLength);
    case SCSIOP_MODE_SENSE: return In(ParseModeSense6(cdb).allocationLength);
    case SCSIOP_MODE_SENSE10: return In(ParseModeSense10(cdb).allocationLength);
    case SCSIOP_READ_TOC: return In(ParseReadToc(cdb).allocationLength);
    case SCSIOP_READ_CAPACITY: return In(kReadCapacity10Bytes);
    default: return {};
    }
}

}  // namespace device
