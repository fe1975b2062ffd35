/*
 * Serialises routines with a recursive lock and stores findings made inside them. Enter and Leave
 * must pair on one thread; only the outermost Leave hands the findings out, for reporting after
 * the unlock.
 */
#include "platform/scsiport/routine_gate.h"

namespace standin {

void RoutineGate::Enter()
{
    mutex_.lock();
    if (depth_++ > 0) {
        deferred_.push_back({Rule::RoutineEnteredWhileAnotherRuns,
                             "adapter " + DescribeAddress(extension_)});
    }
    owner_ = std::this_thread::get_id();
}

std::vector<VerifierFinding> RoutineGate::Leave()
{
    std::vector<VerifierFinding> found;
    if (--depth_ == 0) {
        // Cleared while the lock is still held; after the unlock it could wipe out the id the next
        // thread has just stored.
        owner_ = std::thread::id();
        found.swap(deferred_);
    }
    mutex_.unlock();
    return found;
}

void RoutineGate::Report(Rule rule, std::string object)
{
    // Only the owner thread, which holds mutex_, gets past this test.
    if (InsideRoutine()) {
        deferred_.push_back({rule, std::move(object)});
        return;
    }
    Verifier::Report(rule, std::move(object));
}

void RoutineGate::ReportAll(std::vector<VerifierFinding> findings)
{
    for (auto &finding : findings) {
        Verifier::Report(finding.rule, std::move(finding.object));
    }
}

}  // namespace standin
