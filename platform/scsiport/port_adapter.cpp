// One adapter of the port driver model: how its parts meet around each miniport routine.
#include "platform/scsiport/port_adapter.h"

#include <algorithm>

#include "platform/host/lifetime_pool.h"
#include "platform/host/verifier.h"
#include "platform/scsiport/port_driver.h"
#include "platform/scsiport/srb_text.h"

namespace standin {

PortAdapter::PortAdapter(PortDriver &port, const HW_INITIALIZATION_DATA &hw)
    : port_(port),
      hw_(hw),
      extension_(std::max<ULONG>(hw.DeviceExtensionSize, 1)),
      gate_(extension_.data())
{
}

std::string PortAdapter::Name() const { return "adapter " + DescribeAddress(Extension()); }

// Runs one miniport routine through the gate, then hands back what it completed. A routine
// run inside another (a broken miniport) leaves that to the outer one.
template <typename Routine>
auto PortAdapter::RunRoutine(Routine routine, KIRQL level)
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
    Returned returned{*this};
    return gate_.Run(level, routine);
}

// The SRBs a routine completed go back to their senders once the routine has returned; an SRB
// that changed since its RequestComplete was touched by the miniport after it gave it up.
void PortAdapter::AfterRoutine()
{
    SrbLedger::Returned returned = ledger_.TakeCompleted();
    for (PSCSI_REQUEST_BLOCK srb : returned.touched) {
        Verifier::Report(Rule::SrbTouchedAfterCompletion, DescribeSrb(srb));
    }
    for (auto &[srb, done] : returned.delivered) {
        if (done) {
            done(srb);
        }
    }
    ledger_.WakeWaiters();
    // A routine that asked for the next request gets it now that it has returned.
    Pump();
}

BOOLEAN PortAdapter::StartIo(PSCSI_REQUEST_BLOCK srb)
{
    ledger_.HandOver(PortRequest{srb, nullptr}, false);
    queue_.HandedOverDirectly();
    return RunRoutine([&] { return hw_.HwStartIo(Extension(), srb); });
}

BOOLEAN PortAdapter::ResetBus(ULONG pathId)
{
    return RunRoutine([&] { return hw_.HwResetBus(Extension(), pathId); });
}

BOOLEAN PortAdapter::Initialize()
{
    return RunRoutine([&] { return hw_.HwInitialize(Extension()); });
}

void PortAdapter::CallTimer(PHW_TIMER routine)
{
    RunRoutine([&] { routine(Extension()); });
}

// The find routine runs at passive level: it may wait for the devices behind the adapter.
// What it allocates is the adapter's for good, since a legacy miniport has no unload.
ULONG PortAdapter::FindAdapter(PBOOLEAN again)
{
    return RunRoutine(
        [&] {
            LifetimePoolScope adapterLifetime;
            return hw_.HwFindAdapter(Extension(), nullptr, nullptr, nullptr, &config_, again);
        },
        PASSIVE_LEVEL);
}

void PortAdapter::Submit(PSCSI_REQUEST_BLOCK srb, SrbDone done)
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
    queue_.Push(PortRequest{srb, std::move(done)});
    Pump();
}

// Hands queued SRBs to the miniport while it is ready for one. Only one thread hands over at a
// time; the others leave their SRBs in the queue for it.
void PortAdapter::Pump()
{
    while (std::optional<PortRequest> next = queue_.TakeNext()) {
        PSCSI_REQUEST_BLOCK srb = next->srb;
        ledger_.HandOver(std::move(*next), !config_.AutoRequestSense);
        watch_.Watch(srb, port_.Now());
        RunRoutine([&] { return hw_.HwStartIo(Extension(), srb); });
        queue_.HandedOver();
    }
}

bool PortAdapter::WaitFor(PSCSI_REQUEST_BLOCK srb, uint64_t limitMicroseconds)
{
    if (port_.Mode() == ClockMode::RealTime) {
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
        timer_.Request(timer, microseconds, now);
        port_.Wake();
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
        RunRoutine([&] { routine(Extension()); });
    }
}

void PortAdapter::CheckTimeouts(uint64_t now)
{
    for (ULONG pathId : watch_.Late(now)) {
        ResetBus(pathId);
    }
}

}  // namespace standin
