// Which SRB belongs to whom: handed to the miniport (outstanding), completed by it in the
// routine now running, or handed back to its sender (finished). The verifier's SRB rules are
// checked against it, and it keeps what the port driver changed in an SRB while the miniport
// has it: the sense buffer it took over or held back, and its marks in the SRB's flags.
// Runs on: the sender's thread as an SRB is handed over, and the thread in a miniport routine
// (DISPATCH_LEVEL) or just after it as it is completed; its lock makes any of them safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/system_memory.h"
#include "platform/runtime/verifier_rules.h"
#include "platform/scsiport/port_request.h"

namespace standin {

class SrbLedger {
public:
    // The sense buffer the port driver puts in place of the class driver's, as the target
    // system does; a caller's buffer longer than this is passed on as it is, with autosense
    // turned off in the SRB's flags.
    static constexpr UCHAR kPortSenseBytes = 18;

    // Its sender sends the SRB again: it is no longer one handed back.
    void Forget(PSCSI_REQUEST_BLOCK srb);
    // The miniport gets the SRB. With autosense, the port driver takes over a class driver's
    // sense buffer; without it, the miniport sees none (the class driver then asks for sense
    // itself after a CHECK CONDITION).
    void HandOver(PortRequest request, bool autosense);
    // RequestComplete from the miniport: the rule it breaks, if it breaks one.
    std::optional<Rule> Complete(PSCSI_REQUEST_BLOCK srb);

    struct Returned {
        std::vector<PortRequest> completed;        // in order
        std::vector<PSCSI_REQUEST_BLOCK> touched;  // changed after their RequestComplete
    };
    // Once the routine has returned, what it completed, restored as its sender gave it with
    // the sense data copied back. Each goes back to its sender (Finish) or is sent again.
    Returned TakeCompleted();
    void Finish(PSCSI_REQUEST_BLOCK srb);

    bool Finished(PSCSI_REQUEST_BLOCK srb) const;
    // Blocks until the SRB is finished or the time is up; true if it is finished.
    bool WaitFinished(PSCSI_REQUEST_BLOCK srb, std::chrono::microseconds limit);
    // Wakes WaitFinished once the senders have their SRBs back.
    void WakeWaiters() { finishedCv_.notify_all(); }
    // Every SRB handed over and not completed, as it was handed over: at the end of a run,
    // what the miniport never gave back.
    std::vector<std::string> NeverCompleted() const;

private:
    // What the sender's SRB held where the port driver changed it.
    struct Given {
        PVOID senseBuffer = nullptr;
        UCHAR senseLength = 0;
        ULONG flags = 0;
    };
    struct Outstanding {
        PortRequest request;
        std::optional<Given> given;  // when the port driver changed the SRB
        SystemBuffer portSense;      // the sense buffer it put in place, if it did
        // Its fields at hand-over: the SRB is its sender's memory, gone by the end.
        SCSI_REQUEST_BLOCK handedOver{};
    };
    struct Completed {
        PSCSI_REQUEST_BLOCK srb;
        std::vector<UCHAR> snapshot;  // the SRB as the miniport completed it
    };

    static Outstanding Prepare(PortRequest request, bool autosense);
    static void Restore(Outstanding &entry);

    // Completions come from the routine's thread, hand-overs from the thread handing over,
    // waits from the senders'.
    mutable std::mutex mutex_;
    std::condition_variable finishedCv_;
    std::map<PSCSI_REQUEST_BLOCK, Outstanding> outstanding_;
    std::set<PSCSI_REQUEST_BLOCK> finished_;  // handed back, not sent again since
    std::vector<Completed> completedInRoutine_;
};

}  // namespace standin
