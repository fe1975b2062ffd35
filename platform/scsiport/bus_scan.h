// The port driver's bus scan once the adapter is initialised, as the target system's runs it:
// INQUIRY to each logical unit of each target in turn, sent down the adapter's request path
// like any other request, so that a busy answer is the port driver's own busy retries' to
// handle. An INQUIRY that fails is sent twice more unless it failed by selection time-out; a
// target's scan ends at its first unit that still fails, unless the answer only says the
// request is invalid for that device, which passes the unit over. Each unit that answers is
// asked once: the target's stick heard one INQUIRY from the scan before its class driver's.
// The units that answer are the ones the class drivers get.
// Runs on: the thread in ScsiPortInitialize (the driver's entry, on the driving thread), at
// PASSIVE_LEVEL, waiting for each INQUIRY as the class driver waits for its requests.
#pragma once

#include <vector>

#include "platform/runtime/system_memory.h"
#include "standin/scsiport.h"

namespace standin {

class PortAdapter;

// The logical units per target the port driver scans until the miniport says.
inline constexpr UCHAR kDefaultLogicalUnits = 8;

struct LogicalUnit {
    UCHAR pathId = 0;
    UCHAR targetId = 0;
    UCHAR lun = 0;
    std::vector<UCHAR> inquiry;  // the standard INQUIRY data the unit returned
};

class BusScan {
public:
    static constexpr ULONG kInquiryBytes = 36;
    // The first INQUIRY and the two sent again after an error.
    static constexpr int kInquiryAttempts = 3;
    static constexpr ULONG kInquiryFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DISABLE_SYNCH_TRANSFER;

    void Run(PortAdapter &adapter);
    const std::vector<LogicalUnit> &Units() const { return units_; }

private:
    enum class Answer { Found, PassedOver, EndsTarget };

    Answer Probe(PortAdapter &adapter, UCHAR pathId, UCHAR targetId, UCHAR lun);
    // One INQUIRY; its final SRB status, or SRB_STATUS_PENDING when it never came back.
    UCHAR Inquire(PortAdapter &adapter, UCHAR pathId, UCHAR targetId, UCHAR lun,
                  std::vector<UCHAR> &data);

    std::vector<LogicalUnit> units_;
    // A scan request the miniport never gave back keeps its memory: it may still complete it.
    std::vector<SystemBuffer> abandoned_;
};

}  // namespace standin
