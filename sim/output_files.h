// The files a run writes (trace, JSON report), opened only once every one of them can be, so
// that a run refused for a bad path writes nothing at all. "-" stands for standard output.
#pragma once

#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace sim {

class OutputFiles {
public:
    // Empty, with the reason in `error`, when a path cannot be written.
    static std::optional<OutputFiles> Open(const std::optional<std::string> &tracePath,
                                           const std::optional<std::string> &jsonPath,
                                           std::string &error);

    std::ostream *Trace() { return trace_; }
    std::ostream *Json() { return json_; }
    // The text report: standard output, or standard error when the JSON goes there.
    std::ostream &Report() { return *report_; }

private:
    std::unique_ptr<std::ofstream> traceFile_;
    std::unique_ptr<std::ofstream> jsonFile_;
    std::ostream *trace_ = nullptr;
    std::ostream *json_ = nullptr;
    std::ostream *report_ = nullptr;
};

}  // namespace sim
