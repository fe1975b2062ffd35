// The driver booted from DriverEntry against the emulated stick, for one fuzz input: the port
// driver model on a hand-driven clock, the kernel model's work items run only when the input
// says (an answer that is late, or never comes, is a work item not yet run), and every SRB the
// input sends kept until the end. It knows only what the platform shows: SRBs, requests and
// the verifier.
//
// The oracles: AddressSanitizer and UndefinedBehaviorSanitizer on every access, every verifier
// rule, every SRB completed at most once and with a status the driver gives, every SRB that
// was not let go by an abort or reset completed by the end, and the adapter taking commands
// again once the world has settled. A broken oracle stops the fuzzer with a message.
// Runs on: the fuzzer's thread, for all of it: StartIo, ResetBus and the timers Advance runs at
// DISPATCH_LEVEL (raised by the port driver model), AnswerOne's work item at PASSIVE_LEVEL.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tests/support/companion_double.h"
#include "platform/runtime/verifier.h"
#include "platform/kernel/session.h"
#include "platform/scsiport/driver_boot.h"
#include "platform/scsiport/port_driver.h"
#include "tests/support/test_srb.h"
#include "world/world_time.h"

namespace fuzz {

class BootedDriver {
public:
    // A stick of this many units (1 to 4) of a few blocks each, on the port driver of the
    // target system (its clock tick, busy retries and time-outs by its I/O timer) or of the
    // ideal one.
    BootedDriver(unsigned units, bool targetSystem);
    ~BootedDriver();
    BootedDriver(const BootedDriver &) = delete;
    BootedDriver &operator=(const BootedDriver &) = delete;

    // The SRB goes through the port driver's queue, as a class driver's does.
    void Submit(std::unique_ptr<bulkscsi::test::TestSrb> srb);
    // The SRB goes to HwStartIo at once, whatever the adapter holds: how the port driver sends
    // an abort or a reset while a command is out.
    void StartIo(std::unique_ptr<bulkscsi::test::TestSrb> srb);
    void ResetBus(ULONG pathId);
    // The companion answers the command it was sent (its work item runs); false if none waits.
    bool AnswerOne();
    void Advance(std::uint64_t microseconds);

    bulkscsi::test::CompanionDouble &Stick() { return *stick_; }

    // Lets every answer come and the clock run until the SRBs are back, then checks the
    // oracles. Stops the process on a broken one.
    void Settle();

private:
    struct Sent {
        std::unique_ptr<bulkscsi::test::TestSrb> srb;
        bool direct = false;  // no sender is told: done once its status is final
        int completions = 0;
        bool letGo = false;  // outstanding when an abort or reset was answered
    };

    Sent &Keep(std::unique_ptr<bulkscsi::test::TestSrb> srb, bool direct);
    void Completed(PSCSI_REQUEST_BLOCK srb);
    void NoteLetGo(const SCSI_REQUEST_BLOCK &answered);
    // A direct call's SRB that the driver completed since: its status is final now.
    void CollectDirect();
    bool AllBack() const;
    bool Wedged() const;
    // A request let go by design ends the run never completed, and so may those held behind
    // one that wedged the port driver's queue; nothing else may.
    bool Expected(const standin::VerifierFinding &finding) const;
    void ExpectIdle();

    standin::VerifierRecorder verifier_;
    standin::KernelSession kernel_{standin::Timing::HandDriven};
    // Hand-driven: the fuzz input says when the companion answers and the clock moves.
    std::optional<sim::WorldTime> time_;
    standin::PortDriver *port_ = nullptr;
    std::optional<bulkscsi::test::CompanionDouble> stick_;
    standin::PortAdapter *adapter_ = nullptr;
    std::vector<std::unique_ptr<Sent>> sent_;
    standin::DriverBoot boot_;
};

}  // namespace fuzz
