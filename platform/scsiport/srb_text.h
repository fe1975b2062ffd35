// Readable names for SRBs and their fields, for verifier findings and traces.
// Runs on: any thread that reports or traces an SRB, at any IRQL (host code: it only formats).
#pragma once

#include <string>

#include "standin/scsiport.h"

namespace standin {

std::string FunctionName(UCHAR function);
std::string SrbStatusName(UCHAR srbStatus);
// The operation's name for a SCSI command, the function's for any other request.
std::string RequestName(UCHAR function, UCHAR operationCode);
// "SRB 0x7f00a000 (READ(10), LUN 0)"
std::string DescribeSrb(const SCSI_REQUEST_BLOCK *srb);
// The same for the SRB at that address as its fields were when they were copied.
std::string DescribeSrb(const void *address, const SCSI_REQUEST_BLOCK &fields);

}  // namespace standin
