/*
 * Names a SCSI command by its operation code alone, for text people read. The number in
 * parentheses is the CDB length, which tells apart variants such as MODE SENSE(6) and MODE
 * SENSE(10).
 */
#include "scsitext/operation_name.h"

#include "scsitext/hex.h"
#include "standin/scsi.h"

namespace scsitext {

std::string OperationName(std::uint8_t operationCode)
{
    switch (operationCode) {
    case SCSIOP_TEST_UNIT_READY: return "TEST UNIT READY";
    case SCSIOP_REQUEST_SENSE: return "REQUEST SENSE";
    case SCSIOP_INQUIRY: return "INQUIRY";
    case SCSIOP_MODE_SENSE: return "MODE SENSE(6)";
    case SCSIOP_START_STOP_UNIT: return "START STOP UNIT";
    case SCSIOP_MEDIUM_REMOVAL: return "PREVENT ALLOW MEDIUM REMOVAL";
    case SCSIOP_READ_CAPACITY: return "READ CAPACITY(10)";
    case SCSIOP_READ: return "READ(10)";
    case SCSIOP_WRITE: return "WRITE(10)";
    case SCSIOP_VERIFY: return "VERIFY(10)";
    case SCSIOP_SYNCHRONIZE_CACHE: return "SYNCHRONIZE CACHE(10)";
    case SCSIOP_READ_TOC: return "READ TOC";
    case SCSIOP_MODE_SENSE10: return "MODE SENSE(10)";
    // A code without a name still shows its value: READ(12) comes out as "opcode 0xA8".
    default: return "opcode " + Hex(operationCode, 2);
    }
}

}  // namespace scsitext
