// The port driver's bus scan once the adapter is initialised: INQUIRY to each logical unit of
// each target, sent down the adapter's request path like any other request. The units that
// answer are the ones the class drivers get.
#pragma once

#include <vector>

#include "platform/host/system_memory.h"
#include "standin/scsiport.h"

namespace standin {

class PortAdapter;

// The logical units per target the port driver assumes until the miniport says.
inline constexpr UCHAR kDefaultLogicalUnits = 8;

struct LogicalUnit {
    UCHAR pathId = 0;
    UCHAR targetId = 0;
    UCHAR lun = 0;
    std::vector<UCHAR> inquiry;  // the standard INQUIRY data the unit returned
};

class BusScan {
public:
    void Run(PortAdapter &adapter);
    const std::vector<LogicalUnit> &Units() const { return units_; }

private:
    bool Probe(PortAdapter &adapter, UCHAR pathId, UCHAR targetId, UCHAR lun);

    std::vector<LogicalUnit> units_;
    // A scan request the miniport never gave back keeps its memory: it may still complete it.
    std::vector<SystemBuffer> abandoned_;
};

}  // namespace standin
