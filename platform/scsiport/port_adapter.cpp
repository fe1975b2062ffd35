// One adapter of the port driver model: how its parts meet around each miniport routine.
#include "platform/scsiport/port_adapter.h"

#include <algorithm>

#include "platform/runtime/adapter_lifetime.h"
#include "platform/runtime/driver_call.h"
#include "platform/runtime/verifier.h"
#include "platform/scsiport/port_driver.h"
#include "platform/scsiport/srb_text.h"

namespace standin {

PortAdapter::PortAdapter(PortDriver &port, const HW_INITIALIZATION_DATA &hw)
    : port_(port),
      hw_(hw),
      extension_(std::max<ULONG>(hw.DeviceExtensionSize, 1)),
      gate_(extension_.data()),
      watch_(IoTimer(port.Profile().tickMicroseconds)),
      busy_(IoTimer(port.Profile().tickMicroseconds))
{
}

PortAdapter::~PortAdapter()
{
    for (std::string &srb : ledger_.NeverCompleted()) {
        Verifier::Report(Rule::SrbNeverCompleted, std::move(srb));
    }
}

std::string PortAdapter::Name() const { return "adapter " + DescribeAddress(Extension()); }

// Runs one miniport routine through the gate, marked by its registered name, then hands back
// what it completed. A routine run inside another (a broken miniport) leaves that to the outer
// one.
template <typename Routine>
auto PortAdapter::RunRoutine(const char *name, Routine routine, KIRQL level)
{
    struct Returned {
        PortAdapter &adapter;
        ~Returned()
        {
            if (!adapter.gate_.InsideRoutine()) {
                adapter.AfterRoutine();
            }
        }
    };
    if (!gate_.InsideRoutine()) {
        RoutineObserver observer;
        {
            std::lock_guard<std::mutex> lock(observersMutex_);
            observer = routineObserver_;
        }
        if (observer) {
            observer(name);
        }
    }
    Returned returned{*this};
    return gate_.Run(level, [&] {
        DriverCall call(name);
        return routine();
    });
}

// Once a routine has returned, as the port driver's DPC does after it: the timer it asked
// for is set, and the SRBs it completed go back to their senders, or wait to be sent again
// when the miniport answered busy. An SRB that changed since its RequestComplete was touched
// by the miniport after it gave it up.
void PortAdapter::AfterRoutine()
{
    uint64_t now = port_.Now();
    if (timer_.TakeEffect(now)) {
        port_.Wake();
    }
    SrbLedger::Returned returned = ledger_.TakeCompleted();
    for (PSCSI_REQUEST_BLOCK srb : returned.touched) {
        Verifier::Report(Rule::SrbTouchedAfterCompletion, DescribeSrb(srb));
    }
    for (PortRequest &request : returned.completed) {
        std::optional<PortRequest> back =
            request.Queued() ? busy_.Answered(std::move(request), now) : std::move(request);
        if (!back) {
            port_.Wake();
            continue;
        }
        ledger_.Finish(back->srb);
        if (back->done) {
            back->done(back->srb);
        }
    }
    ledger_.WakeWaiters();
    // A routine that asked for the next request gets it now that it has returned.
    Pump();
}

BOOLEAN PortAdapter::StartIo(PSCSI_REQUEST_BLOCK srb)
{
    ledger_.HandOver(PortRequest{srb, nullptr, RequestOrigin::DirectCall}, true);
    queue_.HandedOverDirectly();
    return RunRoutine("HwStartIo", [&] { return hw_.HwStartIo(Extension(), srb); });
}

BOOLEAN PortAdapter::ResetBus(ULONG pathId)
{
    return RunRoutine("HwResetBus", [&] { return hw_.HwResetBus(Extension(), pathId); });
}

BOOLEAN PortAdapter::Initialize()
{
    return RunRoutine("HwInitialize", [&] { return hw_.HwInitialize(Extension()); });
}

void PortAdapter::CallTimer(PHW_TIMER routine)
{
    RunRoutine("HwTimer", [&] { routine(Extension()); });
}

// The find routine runs at passive level: it may wait for the devices behind the adapter.
// What it allocates and opens is the adapter's for good, since a legacy miniport has no
// unload. It gets the context the miniport gave ScsiPortInitialize and the driver's parameter
// string from the registry, NULL when there is none.
ULONG PortAdapter::FindAdapter(PBOOLEAN again)
{
    PCHAR argument = port_.DriverParameter();
    return RunRoutine(
        "HwFindAdapter",
        [&] {
            AdapterLifetimeScope adapterLifetime;
            return hw_.HwFindAdapter(Extension(), port_.LastContext(), nullptr, argument,
                                     &config_, again);
        },
        PASSIVE_LEVEL);
}

void PortAdapter::Submit(PSCSI_REQUEST_BLOCK srb, SrbDone done, RequestOrigin origin)
{
    ULONG maximum = config_.MaximumTransferLength;
    if (maximum != 0 && srb->DataTransferLength > maximum) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        if (done) {
            done(srb);
        }
        return;
    }
    ledger_.Forget(srb);
    queue_.Push(PortRequest{srb, std::move(done), origin});
    Pump();
}

// Hands queued SRBs to the miniport while it is ready for one, no reset hold lasts and no
// request waits to be sent again after a busy answer. Only one thread hands over at a time;
// the others leave their SRBs in the queue for it.
void PortAdapter::Pump()
{
    while (!watch_.Holding(port_.Now()) && !busy_.Waiting()) {
        std::optional<PortRequest> next = queue_.TakeNext();
        if (!next) {
            break;
        }
        PSCSI_REQUEST_BLOCK srb = next->srb;
        ledger_.HandOver(std::move(*next), config_.AutoRequestSense);
        watch_.Watch(srb, port_.Now());
        RunRoutine("HwStartIo", [&] { return hw_.HwStartIo(Extension(), srb); });
        queue_.HandedOver();
    }
}

bool PortAdapter::WaitFor(PSCSI_REQUEST_BLOCK srb, uint64_t limitMicroseconds)
{
    if (!port_.MovedByHand()) {
        return ledger_.WaitFinished(srb, std::chrono::microseconds(limitMicroseconds));
    }
    uint64_t deadline = port_.Now() + limitMicroseconds;
    while (!ledger_.Finished(srb)) {
        if (port_.RunIdleHook()) {
            continue;
        }
        uint64_t when = 0;
        if (!port_.NextDue(when) || when > deadline) {
            return false;
        }
        port_.Advance(when > port_.Now() ? when - port_.Now() : 0);
    }
    return true;
}

void PortAdapter::Notify(SCSI_NOTIFICATION_TYPE type, PSCSI_REQUEST_BLOCK srb, PHW_TIMER timer,
                         ULONG microseconds)
{
    if (!gate_.InsideRoutine()) {
        Verifier::Report(Rule::NotificationOutsideRoutine, Name());
    }
    uint64_t now = port_.Now();
    log_.Add(Notification{type, srb, timer, microseconds, now});
    switch (type) {
    case RequestComplete:
        Complete(srb);
        break;
    case NextRequest:
        if (!queue_.MarkReady()) {
            gate_.Report(Rule::NextRequestTwice, Name());
        }
        break;
    case RequestTimerCall:
        timer_.Request(timer, microseconds);
        // Outside a routine (a broken miniport) there is no return to wait for.
        if (!gate_.InsideRoutine() && timer_.TakeEffect(now)) {
            port_.Wake();
        }
        break;
    default:
        break;
    }
}

// The miniport is done with the SRB: from now on the port driver no longer times it.
void PortAdapter::Complete(PSCSI_REQUEST_BLOCK srb)
{
    if (std::optional<Rule> broken = ledger_.Complete(srb)) {
        gate_.Report(*broken, DescribeSrb(srb));
        return;
    }
    watch_.Forget(srb);
}

void PortAdapter::FireTimer(uint64_t now)
{
    if (PHW_TIMER routine = timer_.TakeDue(now)) {
        RunRoutine("HwTimer", [&] { routine(Extension()); });
    }
}

// One run of the port driver's I/O timer: requests answered busy go again ahead of the
// queue, requests past their time-out make it reset the bus, and when a reset hold has ended
// the queue moves again.
void PortAdapter::RunIoTimer(uint64_t now)
{
    std::vector<PortRequest> again = busy_.TakeDue(now);
    bool sendAgain = !again.empty();
    SendAgain(std::move(again));
    for (const LateRequest &late : watch_.Late(now)) {
        ResetObserver observer;
        {
            std::lock_guard<std::mutex> lock(observersMutex_);
            observer = resetObserver_;
        }
        if (observer) {
            observer(late);
        }
        ResetBus(late.pathId);
    }
    bool holdEnded = watch_.HoldEnded(now);
    if (sendAgain || holdEnded) {
        Pump();
    }
}

// In their order, ahead of what waits in the queue, as if not yet started.
void PortAdapter::SendAgain(std::vector<PortRequest> requests)
{
    for (auto request = requests.rbegin(); request != requests.rend(); ++request) {
        request->srb->SrbStatus = SRB_STATUS_PENDING;
        queue_.PushFront(std::move(*request));
    }
}

bool PortAdapter::Due(uint64_t &when) const
{
    uint64_t at[3] = {};
    bool due[3] = {timer_.Due(at[0]), watch_.Due(at[1]), busy_.Due(at[2])};
    bool any = false;
    for (int part = 0; part < 3; ++part) {
        if (due[part] && (!any || at[part] < when)) {
            when = at[part];
            any = true;
        }
    }
    return any;
}

void PortAdapter::SetResetObserver(ResetObserver observer)
{
    std::lock_guard<std::mutex> lock(observersMutex_);
    resetObserver_ = std::move(observer);
}

void PortAdapter::SetRoutineObserver(RoutineObserver observer)
{
    std::lock_guard<std::mutex> lock(observersMutex_);
    routineObserver_ = std::move(observer);
}

}  // namespace standin
