// What an SRB's autosense buffer says, and readable names for SCSI status and sense keys.
// Runs on: any thread that reads sense data: the class-driver model's, the workload's, the bus
// observer's (world/usb_monitor.h); no IRQL: it only decodes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "standin/scsiport.h"

namespace classdriver {

struct SenseCode {
    UCHAR key = 0;
    UCHAR asc = 0;
    UCHAR ascq = 0;
    bool operator==(const SenseCode &) const = default;
};

// The sense key, ASC and ASCQ of fixed-format sense data (SPC-4 4.5.3, response codes 0x70
// and 0x71); empty when the bytes hold too little or another format.
std::optional<SenseCode> DecodeSense(std::span<const UCHAR> bytes);

// The sense an SRB came back with: only when the port driver marked it valid.
std::optional<SenseCode> AutosenseOf(const SCSI_REQUEST_BLOCK &srb);

// "NOT READY", "UNIT ATTENTION", ...; "sense key 0x0C" for the rarer ones.
std::string SenseKeyName(UCHAR key);
// "GOOD", "CHECK CONDITION", "BUSY", ...
std::string ScsiStatusName(UCHAR status);
// "NOT READY 04/01"
std::string DescribeSense(const SenseCode &sense);

}  // namespace classdriver
