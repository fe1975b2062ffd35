// The stand-in's driver verifier: every broken rule of the driver's contract with the platform
// is reported here, naming the rule and the object. By default a finding stops the process, as
// a bug check would; tests and the simulator collect findings instead.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace standin {

struct VerifierFinding {
    std::string rule;    // the rule broken, e.g. "SRB completed twice"
    std::string object;  // the object it concerns, e.g. "SRB 0x1000 (READ(10))"
};

class Verifier {
public:
    using Handler = std::function<void(const VerifierFinding &)>;

    static void Report(std::string rule, std::string object);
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
    bool Saw(const std::string &rule) const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<VerifierFinding> findings_;
    Verifier::Handler previous_;
};

std::string DescribeAddress(const void *address);

}  // namespace standin
