// One adapter of the port driver model: a device extension, the miniport routines that serve
// it, and the parts that run them as the real port driver does, each with one job:
//   RoutineGate      one miniport routine at a time, at its IRQL
//   RequestQueue     the queued requests, handed over one at a time after NextRequest
//   SrbLedger        which SRB is the miniport's, completed, or back with its sender
//   AdapterTimer     the adapter's one timer, set once the routine that asked has returned
//   TimeoutWatch     queued requests held past their time-out, the bus resets they cause and
//                    the hold on new requests after each
//   BusyRetry        requests the miniport answered busy, sent again from the I/O timer
//   NotificationLog  what the miniport notified and copied, for tests
//   BusScan          the INQUIRY scan after start-up and the units it found
// Each part's lock guards only that part's state and is let go before the part returns. The
// gate alone is held across a call: the routine's, whose notifications take the other parts'
// locks after it, never the other way round. Nothing is reported to the verifier under a lock:
// what is found inside a routine is reported once the routine has returned.
//
// Runs on: Submit and WaitFor on the sender's thread (the class-driver model's or a test's), at
// PASSIVE_LEVEL; each routine on the thread that calls it, raised by the gate to its level; the
// timers on the thread that runs the port driver's clock (port_driver.h); a request's done after
// its completing routine has returned, on that routine's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/system_memory.h"
#include "platform/scsiport/adapter_timer.h"
#include "platform/scsiport/bus_scan.h"
#include "platform/scsiport/busy_retry.h"
#include "platform/scsiport/notification_log.h"
#include "platform/scsiport/port_request.h"
#include "platform/scsiport/request_queue.h"
#include "platform/scsiport/routine_gate.h"
#include "platform/scsiport/srb_ledger.h"
#include "platform/scsiport/timeout_watch.h"
#include "standin/scsiport.h"

namespace standin {

class PortDriver;

class PortAdapter {
public:
    PortAdapter(PortDriver &port, const HW_INITIALIZATION_DATA &hw);
    // The end of the run: every SRB handed to the miniport and never completed is a finding.
    ~PortAdapter();
    PortAdapter(const PortAdapter &) = delete;
    PortAdapter &operator=(const PortAdapter &) = delete;

    PVOID Extension() const { return extension_.data(); }
    template <typename T>
    T *ExtensionAs() const { return extension_.as<T>(); }
    PORT_CONFIGURATION_INFORMATION &Config() { return config_; }
    const HW_INITIALIZATION_DATA &Registration() const { return hw_; }

    // Direct calls of a miniport routine, serialised with all the others: the port driver's
    // own at start-up and on a time-out, and unit tests'. StartIo hands the SRB over whether
    // or not the miniport asked for a next request, and the port driver does nothing around
    // it: no time-out, no busy retry, no sense buffer of its own.
    BOOLEAN StartIo(PSCSI_REQUEST_BLOCK srb);
    BOOLEAN ResetBus(ULONG pathId);
    BOOLEAN Initialize();
    ULONG FindAdapter(PBOOLEAN again);
    void CallTimer(PHW_TIMER routine);

    // The port driver's own request path: queued, handed over one at a time, completion
    // reported to done (on the thread that ran the completing routine, after it returned).
    // An SRB longer than MaximumTransferLength is refused here, as the real port driver does.
    void Submit(PSCSI_REQUEST_BLOCK srb, SrbDone done,
                RequestOrigin origin = RequestOrigin::ClassDriver);
    // Waits until the SRB is completed: real time blocks; manual time drives the clock and the
    // idle hook until it is. Returns false when it is not completed within the limit (clock
    // time), or, in manual time, when nothing is left that could complete it.
    bool WaitFor(PSCSI_REQUEST_BLOCK srb, uint64_t limitMicroseconds = kDefaultWaitLimit);
    static constexpr uint64_t kDefaultWaitLimit = 60'000'000;

    // What the miniport did, in order.
    std::vector<Notification> Notifications() const { return log_.Notifications(); }
    std::vector<Notification> NotificationsOf(SCSI_NOTIFICATION_TYPE type) const
    {
        return log_.NotificationsOf(type);
    }
    // Filled only while the port driver records register copies (RecordRegisterCopies).
    std::vector<RegisterCopy> RegisterCopies() const { return log_.RegisterCopies(); }
    void ClearLog() { log_.Clear(); }
    // The log is on by default; long runs turn it off to keep memory flat.
    void SetLogging(bool on) { log_.SetEnabled(on); }
    bool TimerArmed() const { return timer_.Armed(); }
    size_t ResetsOnTimeout() const { return watch_.Resets(); }
    // Told of each bus reset the port driver makes for a late request, before it makes it; on
    // the thread that runs the clock.
    using ResetObserver = std::function<void(const LateRequest &late)>;
    void SetResetObserver(ResetObserver observer);
    // Told of each miniport routine the port driver calls, by its name (HwStartIo, HwTimer,
    // ...), as it calls it and on the thread that calls it; not of one run inside another.
    using RoutineObserver = std::function<void(const char *routine)>;
    void SetRoutineObserver(RoutineObserver observer);
    const std::vector<LogicalUnit> &Units() const { return scan_.Units(); }

    // Entry points of ScsiPortNotification and the register accessors.
    void Notify(SCSI_NOTIFICATION_TYPE type, PSCSI_REQUEST_BLOCK srb, PHW_TIMER timer,
                ULONG microseconds);
    void RecordCopy(const RegisterCopy &copy) { log_.Add(copy); }

private:
    friend class PortDriver;

    template <typename Routine>
    auto RunRoutine(const char *name, Routine routine, KIRQL level = DISPATCH_LEVEL);
    void AfterRoutine();
    void Pump();
    void Complete(PSCSI_REQUEST_BLOCK srb);
    void FireTimer(uint64_t now);
    void RunIoTimer(uint64_t now);
    void SendAgain(std::vector<PortRequest> requests);
    bool Due(uint64_t &when) const;
    void SetDefaultConfig();
    void ScanBus() { scan_.Run(*this); }
    std::string Name() const;

    PortDriver &port_;
    HW_INITIALIZATION_DATA hw_;
    SystemBuffer extension_;
    PORT_CONFIGURATION_INFORMATION config_{};
    std::vector<ACCESS_RANGE> accessRanges_;

    RoutineGate gate_;
    RequestQueue queue_;
    SrbLedger ledger_;
    AdapterTimer timer_;
    TimeoutWatch watch_;
    BusyRetry busy_;
    NotificationLog log_;
    BusScan scan_;
    std::mutex observersMutex_;
    ResetObserver resetObserver_;
    RoutineObserver routineObserver_;
};

}  // namespace standin
