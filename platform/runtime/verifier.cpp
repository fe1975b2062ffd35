/*
 * Routes each finding to one process-wide handler. Report copies the handler under a mutex and
 * calls the copy, and SetHandler swaps it under the same mutex. A VerifierRecorder installs a
 * handler that appends to its own list and puts the former one back when destroyed, so nested
 * recorders must end in reverse order of creation.
 */
#include "platform/runtime/verifier.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace standin {
namespace {

std::mutex &HandlerMutex()
{
    static std::mutex mutex;
    return mutex;
}

void StopOnFinding(const VerifierFinding &finding)
{
    std::fprintf(stderr, "driver verifier: %.*s: %s\n", static_cast<int>(finding.Text().size()),
                 finding.Text().data(), finding.object.c_str());
    std::abort();
}

Verifier::Handler &CurrentHandler()
{
    static Verifier::Handler handler = StopOnFinding;
    return handler;
}

}  // namespace

void Verifier::Report(Rule rule, std::string object)
{
    Handler handler;
    {
        // The lock covers only the copy: a handler that calls Report or SetHandler itself would
        // otherwise deadlock on this non-recursive mutex.
        std::lock_guard<std::mutex> lock(HandlerMutex());
        handler = CurrentHandler();
    }
    handler(VerifierFinding{rule, std::move(object)});
}

Verifier::Handler Verifier::SetHandler(Handler handler)
{
    std::lock_guard<std::mutex> lock(HandlerMutex());
    Handler previous = std::move(CurrentHandler());
    // An empty handler restores the stopping default, so Report always has something to call.
    CurrentHandler() = handler ? std::move(handler) : Handler(StopOnFinding);
    return previous;
}

VerifierRecorder::VerifierRecorder()
{
    previous_ = Verifier::SetHandler([this](const VerifierFinding &finding) {
        std::lock_guard<std::mutex> lock(mutex_);
        findings_.push_back(finding);
    });
}

VerifierRecorder::~VerifierRecorder()
{
    Verifier::SetHandler(std::move(previous_));
}

std::vector<VerifierFinding> VerifierRecorder::Findings() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the caller can walk it without holding the lock.
    return findings_;
}

bool VerifierRecorder::Saw(Rule rule) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &finding : findings_) {
        if (finding.rule == rule) {
            return true;
        }
    }
    return false;
}

void VerifierRecorder::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    findings_.clear();
}

std::string DescribeAddress(const void *address)
{
    std::ostringstream text;
    text << address;
    return text.str();
}

}  // namespace standin
