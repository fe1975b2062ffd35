// The name of a SCSI operation code, the one table behind the port driver model's findings,
// the companion's trace and the simulator's report.
// Runs on: any thread, at any IRQL of the model (host code that only computes).
#pragma once

#include <cstdint>
#include <string>

namespace scsitext {

// "READ(10)" for the operation codes that pass through the system, "opcode 0xA0" for any other.
std::string OperationName(std::uint8_t operationCode);

}  // namespace scsitext
