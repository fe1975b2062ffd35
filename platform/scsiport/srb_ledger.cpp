#include "platform/scsiport/srb_ledger.h"

#include <algorithm>
#include <cstring>

#include "platform/scsiport/srb_text.h"

namespace standin {
namespace {

std::vector<UCHAR> Snapshot(const SCSI_REQUEST_BLOCK *srb)
{
    auto bytes = reinterpret_cast<const UCHAR *>(srb);
    return std::vector<UCHAR>(bytes, bytes + sizeof(*srb));
}

// The port driver's own marks on a class driver's request whose sense buffer it took over.
constexpr ULONG kTakenOverFlags = SRB_FLAGS_IS_ACTIVE | SRB_FLAGS_PORT_DRIVER_ALLOCSENSE;

}  // namespace

void SrbLedger::Forget(PSCSI_REQUEST_BLOCK srb)
{
    std::lock_guard<std::mutex> lock(mutex_);
    finished_.erase(srb);
}

// Without autosense the miniport sees no sense buffer. With it, the port driver puts its own
// zeroed buffer in place of a class driver's, unless the class driver's is the longer one; the
// port driver's own requests carry its buffer already.
SrbLedger::Outstanding SrbLedger::Prepare(PortRequest request, bool autosense)
{
    PSCSI_REQUEST_BLOCK srb = request.srb;
    Outstanding entry{std::move(request), std::nullopt, {}, *srb};
    bool hasSense = srb->SenseInfoBuffer != nullptr && srb->SenseInfoBufferLength != 0;
    bool changes = !autosense || entry.request.origin == RequestOrigin::ClassDriver;
    if (!entry.request.Queued() || !hasSense || !changes) {
        return entry;
    }
    entry.given = Given{srb->SenseInfoBuffer, srb->SenseInfoBufferLength, srb->SrbFlags};
    if (!autosense) {
        srb->SenseInfoBuffer = nullptr;
        srb->SenseInfoBufferLength = 0;
    } else if (srb->SenseInfoBufferLength > kPortSenseBytes) {
        srb->SrbFlags |= SRB_FLAGS_DISABLE_AUTOSENSE;
    } else {
        entry.portSense = SystemBuffer(kPortSenseBytes);
        std::memset(entry.portSense.data(), 0, kPortSenseBytes);
        srb->SenseInfoBuffer = entry.portSense.data();
        srb->SenseInfoBufferLength = kPortSenseBytes;
        srb->SrbFlags |= kTakenOverFlags;
    }
    return entry;
}

// The sender gets its own buffer and flags back, and, when the miniport gave autosense into
// the port driver's buffer, as much of the sense data as its buffer holds.
void SrbLedger::Restore(Outstanding &entry)
{
    if (!entry.given) {
        return;
    }
    PSCSI_REQUEST_BLOCK srb = entry.request.srb;
    const Given &given = *entry.given;
    if (entry.portSense.data() != nullptr && (srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID)) {
        std::memcpy(given.senseBuffer, entry.portSense.data(),
                    std::min<std::size_t>(given.senseLength, kPortSenseBytes));
    }
    srb->SenseInfoBuffer = given.senseBuffer;
    srb->SenseInfoBufferLength = given.senseLength;
    srb->SrbFlags = given.flags;
}

void SrbLedger::HandOver(PortRequest request, bool autosense)
{
    PSCSI_REQUEST_BLOCK srb = request.srb;
    Outstanding entry = Prepare(std::move(request), autosense);
    std::lock_guard<std::mutex> lock(mutex_);
    finished_.erase(srb);
    outstanding_[srb] = std::move(entry);
}

std::optional<Rule> SrbLedger::Complete(PSCSI_REQUEST_BLOCK srb)
{
    std::lock_guard<std::mutex> lock(mutex_);
    bool again = finished_.count(srb) != 0 ||
                 std::any_of(completedInRoutine_.begin(), completedInRoutine_.end(),
                             [&](const Completed &c) { return c.srb == srb; });
    if (again) {
        return Rule::SrbCompletedTwice;
    }
    if (outstanding_.count(srb) == 0) {
        return Rule::SrbCompletedNotGiven;
    }
    completedInRoutine_.push_back(Completed{srb, Snapshot(srb)});
    return std::nullopt;
}

SrbLedger::Returned SrbLedger::TakeCompleted()
{
    Returned returned;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &entry : completedInRoutine_) {
        if (Snapshot(entry.srb) != entry.snapshot) {
            returned.touched.push_back(entry.srb);
        }
        auto found = outstanding_.find(entry.srb);
        if (found == outstanding_.end()) {
            continue;
        }
        Restore(found->second);
        returned.completed.push_back(std::move(found->second.request));
        outstanding_.erase(found);
    }
    completedInRoutine_.clear();
    return returned;
}

void SrbLedger::Finish(PSCSI_REQUEST_BLOCK srb)
{
    std::lock_guard<std::mutex> lock(mutex_);
    finished_.insert(srb);
}

std::vector<std::string> SrbLedger::NeverCompleted() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> described;
    for (const auto &[srb, entry] : outstanding_) {
        described.push_back(DescribeSrb(srb, entry.handedOver));
    }
    return described;
}

bool SrbLedger::Finished(PSCSI_REQUEST_BLOCK srb) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_.count(srb) != 0;
}

bool SrbLedger::WaitFinished(PSCSI_REQUEST_BLOCK srb, std::chrono::microseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return finishedCv_.wait_for(lock, limit, [&] { return finished_.count(srb) != 0; });
}

}  // namespace standin
