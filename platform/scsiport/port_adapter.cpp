// One adapter of the port driver model: serialised miniport routines, the request queue, the
// timer, and the verifier's bookkeeping of which SRB belongs to whom.
#include <algorithm>
#include <cstring>

#include "platform/host/irql.h"
#include "platform/host/verifier.h"
#include "platform/scsiport/port_driver.h"
#include "platform/scsiport/srb_text.h"

namespace standin {
namespace {

std::vector<UCHAR> Snapshot(const SCSI_REQUEST_BLOCK *srb)
{
    auto bytes = reinterpret_cast<const UCHAR *>(srb);
    return std::vector<UCHAR>(bytes, bytes + sizeof(*srb));
}

}  // namespace

PortAdapter::PortAdapter(PortDriver &port, const HW_INITIALIZATION_DATA &hw)
    : port_(port), hw_(hw), extension_(std::max<ULONG>(hw.DeviceExtensionSize, 1))
{
}

PortAdapter::~PortAdapter() = default;

// Runs one miniport routine: alone, at the IRQL the port driver runs it at, and then hands
// back what it completed.
template <typename Routine>
auto PortAdapter::RunRoutine(Routine routine, bool raised)
{
    std::unique_lock<std::recursive_mutex> lock(routineMutex_);
    if (inRoutine_) {
        Verifier::Report(Rule::RoutineEnteredWhileAnotherRuns,
                         "adapter " + DescribeAddress(Extension()));
    }
    inRoutine_ = true;
    // Leaving: the IRQL drops first, then the lock, then the completed SRBs go back.
    struct Leave {
        PortAdapter *adapter;
        std::unique_lock<std::recursive_mutex> *lock;
        ~Leave()
        {
            adapter->inRoutine_ = false;
            lock->unlock();
            adapter->AfterRoutine();
        }
    };
    Leave leave{this, &lock};
    ScopedIrql irql(raised ? DISPATCH_LEVEL : PASSIVE_LEVEL);
    return routine();
}

// The SRBs a routine completed go back to their senders once the routine has returned; an SRB
// that changed since its RequestComplete was touched by the miniport after it gave it up.
void PortAdapter::AfterRoutine()
{
    std::vector<Completed> completed;
    std::vector<std::pair<PSCSI_REQUEST_BLOCK, SrbDone>> deliveries;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        completed.swap(completedInRoutine_);
        for (const auto &entry : completed) {
            if (Snapshot(entry.srb) != entry.snapshot) {
                Verifier::Report(Rule::SrbTouchedAfterCompletion, DescribeSrb(entry.srb));
            }
            auto found = outstanding_.find(entry.srb);
            if (found == outstanding_.end()) {
                continue;
            }
            if (found->second.senseBuffer != nullptr) {
                entry.srb->SenseInfoBuffer = found->second.senseBuffer;
                entry.srb->SenseInfoBufferLength = found->second.senseLength;
            }
            deliveries.emplace_back(entry.srb, std::move(found->second.done));
            outstanding_.erase(found);
            finished_.insert(entry.srb);
        }
    }
    for (auto &[srb, done] : deliveries) {
        if (done) {
            done(srb);
        }
    }
    completedCv_.notify_all();
    // A routine that asked for the next request gets it now that it has returned.
    Pump();
}

BOOLEAN PortAdapter::StartIo(PSCSI_REQUEST_BLOCK srb)
{
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        finished_.erase(srb);
        outstanding_[srb] = Outstanding{nullptr, false, port_.Now(), nullptr, 0};
        ready_ = false;
    }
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
ULONG PortAdapter::FindAdapter(PBOOLEAN again)
{
    return RunRoutine(
        [&] {
            return hw_.HwFindAdapter(Extension(), nullptr, nullptr, nullptr, &config_, again);
        },
        false);
}

void PortAdapter::Submit(PSCSI_REQUEST_BLOCK srb, SrbDone done)
{
    if (config_.MaximumTransferLength != 0 && srb->DataTransferLength > config_.MaximumTransferLength) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        if (done) {
            done(srb);
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        finished_.erase(srb);
        queue_.push_back(Pending{srb, std::move(done)});
    }
    Pump();
}

// Hands queued SRBs to the miniport while it is ready for one. Only one thread pumps at a time;
// the others leave their SRBs in the queue for it.
void PortAdapter::Pump()
{
    for (;;) {
        Pending next;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            if (pumping_ || !ready_ || queue_.empty()) {
                return;
            }
            pumping_ = true;
            next = std::move(queue_.front());
            queue_.pop_front();
            ready_ = false;
            Outstanding entry{std::move(next.done), true, port_.Now(), nullptr, 0};
            // Without autosense the port driver passes no sense buffer: the class driver asks
            // for sense itself after a CHECK CONDITION.
            if (!config_.AutoRequestSense && next.srb->SenseInfoBuffer != nullptr) {
                entry.senseBuffer = next.srb->SenseInfoBuffer;
                entry.senseLength = next.srb->SenseInfoBufferLength;
                next.srb->SenseInfoBuffer = nullptr;
                next.srb->SenseInfoBufferLength = 0;
            }
            outstanding_[next.srb] = std::move(entry);
        }
        RunRoutine([&] { return hw_.HwStartIo(Extension(), next.srb); });
        std::lock_guard<std::mutex> lock(stateMutex_);
        pumping_ = false;
    }
}

bool PortAdapter::WaitFor(PSCSI_REQUEST_BLOCK srb, uint64_t limitMicroseconds)
{
    auto done = [&] {
        return finished_.count(srb) != 0 && outstanding_.count(srb) == 0 &&
               std::none_of(queue_.begin(), queue_.end(),
                            [&](const Pending &p) { return p.srb == srb; });
    };
    if (port_.Mode() == ClockMode::RealTime) {
        std::unique_lock<std::mutex> lock(stateMutex_);
        return completedCv_.wait_for(lock, std::chrono::microseconds(limitMicroseconds), done);
    }
    uint64_t deadline = port_.Now() + limitMicroseconds;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            if (done()) {
                return true;
            }
        }
        if (port_.RunIdleHook()) {
            continue;
        }
        uint64_t when = 0;
        if (!port_.NextDue(when) || when > deadline) {
            return false;
        }
        port_.Advance(when > port_.Now() ? when - port_.Now() : 0);
    }
}

void PortAdapter::Notify(SCSI_NOTIFICATION_TYPE type, PSCSI_REQUEST_BLOCK srb, PHW_TIMER timer,
                         ULONG microseconds)
{
    if (!inRoutine_) {
        Verifier::Report(Rule::NotificationOutsideRoutine,
                         "adapter " + DescribeAddress(Extension()));
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    uint64_t now = port_.Now();
    if (logging_) {
        log_.push_back(Notification{type, srb, timer, microseconds, now});
    }
    switch (type) {
    case RequestComplete:
        if (finished_.count(srb) != 0 ||
            std::any_of(completedInRoutine_.begin(), completedInRoutine_.end(),
                        [&](const Completed &c) { return c.srb == srb; })) {
            Verifier::Report(Rule::SrbCompletedTwice, DescribeSrb(srb));
        } else if (outstanding_.count(srb) == 0) {
            Verifier::Report(Rule::SrbCompletedNotGiven, DescribeSrb(srb));
        } else {
            completedInRoutine_.push_back(Completed{srb, Snapshot(srb)});
        }
        break;
    case NextRequest:
        if (ready_) {
            Verifier::Report(Rule::NextRequestTwice,
                             "adapter " + DescribeAddress(Extension()));
        }
        ready_ = true;
        break;
    case RequestTimerCall:
        timer_ = microseconds == 0 ? nullptr : timer;
        timerDue_ = now + microseconds;
        port_.Wake();
        break;
    default:
        break;
    }
}

void PortAdapter::RecordCopy(const RegisterCopy &copy)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (logging_) {
        copies_.push_back(copy);
    }
}

void PortAdapter::SetLogging(bool on)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    logging_ = on;
}

bool PortAdapter::Due(uint64_t &when) const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (timer_ == nullptr) {
        return false;
    }
    when = timerDue_;
    return true;
}

void PortAdapter::FireTimer(uint64_t now)
{
    PHW_TIMER routine = nullptr;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (timer_ == nullptr || timerDue_ > now) {
            return;
        }
        routine = timer_;
        timer_ = nullptr;
    }
    RunRoutine([&] { routine(Extension()); });
}

// A request the miniport holds past its time-out value makes the port driver reset the bus,
// once per time-out period, as the real port driver does. The request stays with the
// miniport: it completes it when the command behind it ends.
void PortAdapter::CheckTimeouts(uint64_t now)
{
    std::vector<ULONG> resets;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        for (auto &[srb, entry] : outstanding_) {
            uint64_t limit = uint64_t{srb->TimeOutValue} * 1000000;
            // A request handed over after this scan's time was taken is not late yet.
            if (!entry.queued || limit == 0 || now < entry.lastReset) {
                continue;
            }
            if (now - entry.lastReset >= limit) {
                entry.lastReset = now;
                ++timeoutResets_;
                resets.push_back(srb->PathId);
            }
        }
    }
    for (ULONG pathId : resets) {
        ResetBus(pathId);
    }
}

std::vector<Notification> PortAdapter::Notifications() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return log_;
}

std::vector<Notification> PortAdapter::NotificationsOf(SCSI_NOTIFICATION_TYPE type) const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    std::vector<Notification> matching;
    std::copy_if(log_.begin(), log_.end(), std::back_inserter(matching),
                 [&](const Notification &n) { return n.type == type; });
    return matching;
}

std::vector<RegisterCopy> PortAdapter::RegisterCopies() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return copies_;
}

void PortAdapter::ClearLog()
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    log_.clear();
    copies_.clear();
}

bool PortAdapter::TimerArmed() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return timer_ != nullptr;
}

size_t PortAdapter::ResetsOnTimeout() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return timeoutResets_;
}

}  // namespace standin
