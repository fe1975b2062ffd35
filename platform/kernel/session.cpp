/*
 * One teardown serves both ends of a session: silently at the start, to drop stale state, and with
 * findings at the end.
 */
#include "platform/kernel/session.h"

#include <atomic>
#include <stdexcept>

#include "platform/runtime/verifier.h"
#include "platform/kernel/internal.h"

namespace standin {
namespace {

std::atomic<bool> sessionActive{false};

void EndAll(detail::Leftovers leftovers)
{
    // Workers first: a running work item may still complete requests and free pool.
    detail::StopWorkQueue(leftovers);
    detail::EndIrps(leftovers);
    detail::EndFileObjects(leftovers);
    detail::EndPool(leftovers);
    detail::ResetInterfaceControls();
    detail::ResetNotifications();
    detail::ResetIoWorkItems();
    detail::ResetServices();
    detail::ResetDebugOutput();
    detail::ResetEvents();
    detail::ResetWaitClock();
}

}  // namespace

void detail::ReportLeftovers(Leftovers leftovers, Rule rule,
                             const std::vector<std::string> &objects)
{
    if (leftovers == Leftovers::Report) {
        for (const auto &object : objects) {
            Verifier::Report(rule, object);
        }
    }
}

KernelSession::KernelSession(Timing timing)
{
    // Tests and claims in one step; when this throws, the destructor does not run, so the active
    // session keeps its claim.
    if (sessionActive.exchange(true)) {
        throw std::logic_error(
            "a kernel session is already active; end it (KernelSession::End or its destructor) "
            "before starting another");
    }
    // Work queued outside a session may have started worker threads; they are joined before the
    // mode changes.
    EndAll(detail::Leftovers::Discard);
    detail::StartWorkQueue(detail::WorkModeOf(timing));
}

KernelSession::~KernelSession() { End(); }

void KernelSession::End()
{
    // Without this, the destructor after an explicit End would tear down a session begun since.
    if (ended_) {
        return;
    }
    ended_ = true;
    EndAll(detail::Leftovers::Report);
    // Cleared last, so no new session starts during the teardown.
    sessionActive = false;
}

}  // namespace standin
