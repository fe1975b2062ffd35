// The stand-in's driver verifier: every broken rule of the driver's contract with the platform
// (platform/runtime/verifier_rules.h) is reported here, naming the rule and the object. By
// default a finding stops the process, as a bug check would; tests and the simulator collect
// findings instead.
// Runs on: a finding is reported on the thread that broke the rule, at its IRQL; the findings
// are read by the driving thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/verifier_rules.h"

namespace standin {

struct VerifierFinding {
    Rule rule;           // the rule broken, e.g. Rule::SrbCompletedTwice
    std::string object;  // the object it concerns, e.g. "SRB 0x1000 (READ(10))"

    std::string_view Text() const { return RuleText(rule); }
};

class Verifier {
public:
    using Handler = std::function<void(const VerifierFinding &)>;

    // Never called while the caller holds a lock: a handler may look at the stand-in's state.
    static void Report(Rule rule, std::string object);
    // Replaces the handler; returns the previous one.
    static Handler SetHandler(Handler handler);
};

// Collects findings for as long as it lives, instead of stopping the process.
class VerifierRecorder {
public:
    VerifierRecorder();
    ~VerifierRecorder();
    VerifierRecorder(const VerifierRecorder &) = delete;
    VerifierRecorder &operator=(const VerifierRecorder &) = delete;

    std::vector<VerifierFinding> Findings() const;
    bool Saw(Rule rule) const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<VerifierFinding> findings_;
    Verifier::Handler previous_;
};

std::string DescribeAddress(const void *address);

}  // namespace standin
