// What every benchmark prints: Google Benchmark's table, and below it each ratio as the median
// of the benchmark's repetitions in this process with their spread, so that one slow run on a
// busy machine does not decide a figure. Colour only when the output is a terminal.
// Runs on: the benchmark program's main thread, between and after the benchmarks; no IRQL:
// outside the kernel model.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

// A value over the repetitions of one benchmark.
struct Spread {
    double median = 0;
    double lowest = 0;
    double highest = 0;
    std::size_t runs = 0;
};

Spread SpreadOf(std::vector<double> values);

class MedianReporter : public benchmark::ConsoleReporter {
public:
    MedianReporter();

    // Keeps every repetition; shows the table's aggregates in place of the repetitions.
    void ReportRuns(const std::vector<Run> &runs) override;
    // The table, then the ratios.
    void Finalize() override;

    // The repetitions of a benchmark (by its function's name) that ran without an error.
    const std::vector<Run> &Repetitions(const std::string &benchmark) const;
    std::optional<Spread> CounterSpread(const std::string &benchmark,
                                        const std::string &counter) const;
    std::optional<Spread> RealTimeSpread(const std::string &benchmark) const;

protected:
    // Prints the ratio lines: by default every ratio counter, in the order the benchmarks ran.
    virtual void PrintRatios();
    // One line: "name  0.975 [0.971 .. 0.978] of 5 runs: what"; the first comes with a heading.
    // Written to the table's stream, so that the two stay in order.
    void PrintRatio(const std::string &name, const Spread &spread, const std::string &what);

private:
    bool headed_ = false;
    std::vector<std::string> order_;
    std::map<std::string, std::vector<Run>> runs_;
};

// Runs the benchmarks that the command line selects with this reporter, each repeated
// `repetitions` times unless --benchmark_repetitions says otherwise. Returns main's status.
int RunWithMedians(int argc, char **argv, int repetitions, MedianReporter &reporter);
int RunWithMedians(int argc, char **argv, int repetitions);

}  // namespace bench
