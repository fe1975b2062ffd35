// A request as its sender hands it to the port driver: the SRB, and the routine that gets it
// back once the miniport has completed it (none for a request nobody waits on that way).
#pragma once

#include <functional>

#include "standin/scsiport.h"

namespace standin {

using SrbDone = std::function<void(PSCSI_REQUEST_BLOCK)>;

struct PortRequest {
    PSCSI_REQUEST_BLOCK srb = nullptr;
    SrbDone done;
};

}  // namespace standin
