// Which SRB belongs to whom: handed to the miniport (outstanding), completed by it in the
// routine now running, or handed back to its sender (finished). The verifier's SRB rules are
// checked against it, and it keeps what the port driver held back from an SRB while the
// miniport has it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/host/verifier_rules.h"
#include "platform/scsiport/port_request.h"

namespace standin {

class SrbLedger {
public:
    // Its sender sends the SRB again: it is no longer one handed back.
    void Forget(PSCSI_REQUEST_BLOCK srb);
    // The miniport gets the SRB. Withholding sense, the miniport sees no sense buffer: without
    // autosense the class driver asks for sense itself after a CHECK CONDITION.
    void HandOver(PortRequest request, bool withholdSense);
    // RequestComplete from the miniport: the rule it breaks, if it breaks one.
    std::optional<Rule> Complete(PSCSI_REQUEST_BLOCK srb);

    struct Returned {
        std::vector<PortRequest> delivered;          // back to their senders, in order
        std::vector<PSCSI_REQUEST_BLOCK> touched;  // changed after their RequestComplete
    };
    // Once the routine has returned, what it completed goes back to the senders, its sense
    // buffer restored.
    Returned TakeCompleted();

    bool Finished(PSCSI_REQUEST_BLOCK srb) const;
    // Blocks until the SRB is finished or the time is up; true if it is finished.
    bool WaitFinished(PSCSI_REQUEST_BLOCK srb, std::chrono::microseconds limit);
    // Wakes WaitFinished once the senders have their SRBs back.
    void WakeWaiters() { finishedCv_.notify_all(); }

private:
    struct Outstanding {
        SrbDone done;
        PVOID senseBuffer = nullptr;  // held back while the miniport has the SRB
        UCHAR senseLength = 0;
    };
    struct Completed {
        PSCSI_REQUEST_BLOCK srb;
        std::vector<UCHAR> snapshot;  // the SRB as the miniport completed it
    };

    // Completions come from the routine's thread, hand-overs from the thread handing over,
    // waits from the senders'.
    mutable std::mutex mutex_;
    std::condition_variable finishedCv_;
    std::map<PSCSI_REQUEST_BLOCK, Outstanding> outstanding_;
    std::set<PSCSI_REQUEST_BLOCK> finished_;  // handed back, not sent again since
    std::vector<Completed> completedInRoutine_;
};

}  // namespace standin
