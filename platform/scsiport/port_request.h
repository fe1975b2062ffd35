// A request as its sender hands it to the port driver: the SRB, the routine that gets it back
// once the miniport has completed it (none for a request nobody waits on that way), and where
// it came from, which decides what the port driver does around it.
// Runs on: done runs on the thread whose miniport routine completed the SRB, once that routine has
// returned and the gate has lowered the IRQL again.
#pragma once

#include <functional>

#include "standin/scsiport.h"

namespace standin {

using SrbDone = std::function<void(PSCSI_REQUEST_BLOCK)>;

enum class RequestOrigin {
    ClassDriver,  // queued; timed, retried while busy, its sense buffer taken over
    PortDriver,   // queued by the port driver itself (the bus scan): timed and retried
    DirectCall,   // a test calling the miniport's StartIo: nothing is done around it
};

struct PortRequest {
    PSCSI_REQUEST_BLOCK srb = nullptr;
    SrbDone done;
    RequestOrigin origin = RequestOrigin::ClassDriver;

    bool Queued() const { return origin != RequestOrigin::DirectCall; }
};

}  // namespace standin
