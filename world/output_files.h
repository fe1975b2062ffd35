// The files a run writes (trace, JSON report) and where the text report goes, opened only once
// every one of them can be, so that a run refused for a bad path writes nothing at all. "-"
// stands for standard output. Every output is checked at its end: one that could not be
// written in full is a failure of the run, named with its cause.
// Runs on: the driving thread, which opens and checks them; the trace is written through
// trace.h's lock from every thread that traces. No IRQL: outside the kernel model.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "world/output_stream.h"

namespace sim {

enum class Output { Trace, Json, Report };

class OutputFiles {
public:
    // Why a path cannot take its output, or nothing; the check makes no file, so that it can
    // come before anything else is written.
    static std::optional<std::string> Unusable(const std::optional<std::string> &tracePath,
                                               const std::optional<std::string> &jsonPath);
    // Empty, with the reason in `error`, when a path cannot be written.
    static std::optional<OutputFiles> Open(const std::optional<std::string> &tracePath,
                                           const std::optional<std::string> &jsonPath,
                                           std::string &error);

    std::ostream *Trace() { return Of(Output::Trace).stream; }
    std::ostream *Json() { return Of(Output::Json).stream; }
    // The text report: standard output, or standard error when the JSON goes there.
    std::ostream &Report() { return *Of(Output::Report).stream; }

    // Flushes the output; when it could not be written in full, what a person reads about it:
    // "cannot write the trace to trace.txt: No space left on device".
    std::optional<std::string> Failure(Output output);

private:
    // Where one output goes: nowhere (no stream), a file, or standard output or error.
    struct Target {
        OutputStream *stream = nullptr;
        std::string what;   // "the trace"
        std::string where;  // its path, or "standard output"
    };

    Target &Of(Output output) { return targets_[static_cast<int>(output)]; }

    std::unique_ptr<OutputStream> standardOutput_;
    std::unique_ptr<OutputStream> standardError_;
    std::unique_ptr<OutputStream> traceFile_;
    std::unique_ptr<OutputStream> jsonFile_;
    Target targets_[3];
};

}  // namespace sim
