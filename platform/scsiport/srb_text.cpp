/*
 * Turns SRB codes into text through switches whose defaults print the number in hex, so a value
 * without a case still shows. DescribeSrb builds on RequestName, which picks between the SCSI
 * operation's name and FunctionName; SrbStatusName stands apart.
 */
#include "platform/scsiport/srb_text.h"

#include "scsitext/hex.h"
#include "scsitext/operation_name.h"
#include "platform/runtime/verifier.h"

namespace standin {

std::string FunctionName(UCHAR function)
{
    switch (function) {
    case SRB_FUNCTION_EXECUTE_SCSI: return "EXECUTE_SCSI";
    case SRB_FUNCTION_IO_CONTROL: return "IO_CONTROL";
    case SRB_FUNCTION_SHUTDOWN: return "SHUTDOWN";
    case SRB_FUNCTION_FLUSH: return "FLUSH";
    case SRB_FUNCTION_ABORT_COMMAND: return "ABORT_COMMAND";
    case SRB_FUNCTION_RESET_BUS: return "RESET_BUS";
    case SRB_FUNCTION_RESET_DEVICE: return "RESET_DEVICE";
    default: return "function " + scsitext::Hex(function, 2);
    }
}

std::string SrbStatusName(UCHAR srbStatus)
{
    std::string name;
    // The autosense flag is masked off first, or a status carrying it would match no case: 0x84
    // becomes 0x04, ERROR, and the flag is added back below, giving ERROR+AUTOSENSE_VALID.
    switch (SRB_STATUS(srbStatus)) {
    case SRB_STATUS_PENDING: name = "PENDING"; break;
    case SRB_STATUS_SUCCESS: name = "SUCCESS"; break;
    case SRB_STATUS_ABORTED: name = "ABORTED"; break;
    case SRB_STATUS_ABORT_FAILED: name = "ABORT_FAILED"; break;
    case SRB_STATUS_ERROR: name = "ERROR"; break;
    case SRB_STATUS_BUSY: name = "BUSY"; break;
    case SRB_STATUS_INVALID_REQUEST: name = "INVALID_REQUEST"; break;
    case SRB_STATUS_SELECTION_TIMEOUT: name = "SELECTION_TIMEOUT"; break;
    case SRB_STATUS_TIMEOUT: name = "TIMEOUT"; break;
    case SRB_STATUS_BUS_RESET: name = "BUS_RESET"; break;
    default: name = scsitext::Hex(SRB_STATUS(srbStatus), 2); break;
    }
    if (srbStatus & SRB_STATUS_AUTOSENSE_VALID) {
        name += "+AUTOSENSE_VALID";
    }
    return name;
}

std::string RequestName(UCHAR function, UCHAR operationCode)
{
    return function == SRB_FUNCTION_EXECUTE_SCSI ? scsitext::OperationName(operationCode)
                                                 : FunctionName(function);
}

// Reads the SRB itself, so it must be non-null and still live.
std::string DescribeSrb(const SCSI_REQUEST_BLOCK *srb) { return DescribeSrb(srb, *srb); }

// Takes the text from the copied fields, not from memory at the address, so
// SrbLedger::NeverCompleted can describe an SRB whose sender has already freed it.
std::string DescribeSrb(const void *address, const SCSI_REQUEST_BLOCK &fields)
{
    return "SRB " + DescribeAddress(address) + " (" + RequestName(fields.Function, fields.Cdb[0]) +
           ", LUN " + std::to_string(fields.Lun) + ")";
}

}  // namespace standin
