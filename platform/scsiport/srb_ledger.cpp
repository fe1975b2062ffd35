#include "platform/scsiport/srb_ledger.h"

#include <algorithm>

namespace standin {
namespace {

std::vector<UCHAR> Snapshot(const SCSI_REQUEST_BLOCK *srb)
{
    auto bytes = reinterpret_cast<const UCHAR *>(srb);
    return std::vector<UCHAR>(bytes, bytes + sizeof(*srb));
}

}  // namespace

void SrbLedger::Forget(PSCSI_REQUEST_BLOCK srb)
{
    std::lock_guard<std::mutex> lock(mutex_);
    finished_.erase(srb);
}

void SrbLedger::HandOver(PortRequest request, bool withholdSense)
{
    PSCSI_REQUEST_BLOCK srb = request.srb;
    Outstanding entry{std::move(request.done)};
    if (withholdSense && srb->SenseInfoBuffer != nullptr) {
        entry.senseBuffer = srb->SenseInfoBuffer;
        entry.senseLength = srb->SenseInfoBufferLength;
        srb->SenseInfoBuffer = nullptr;
        srb->SenseInfoBufferLength = 0;
    }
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
        if (found->second.senseBuffer != nullptr) {
            entry.srb->SenseInfoBuffer = found->second.senseBuffer;
            entry.srb->SenseInfoBufferLength = found->second.senseLength;
        }
        returned.delivered.push_back(PortRequest{entry.srb, std::move(found->second.done)});
        outstanding_.erase(found);
        finished_.insert(entry.srb);
    }
    completedInRoutine_.clear();
    return returned;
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
