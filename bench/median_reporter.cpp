/*
 * Collects the repetitions of each benchmark while Google Benchmark runs, and prints ratio lines
 * with their spread after its table. RunWithMedians hands the reporter to the library, which calls
 * ReportRuns for each batch of results and Finalize at the end. ReportRuns fills runs_ and order_;
 * PrintRatios, which a subclass may override, reads them back through Repetitions and
 * CounterSpread.
 */
#include "bench/median_reporter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <unistd.h>

namespace bench {
namespace {

constexpr const char *kRepetitionsFlag = "--benchmark_repetitions";

bool EndsWith(const std::string &text, const std::string &end)
{
    // The length test comes first: the subtraction is unsigned and would wrap for a text shorter
    // than the ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Escape sequences only for a terminal that shows them.
benchmark::ConsoleReporter::OutputOptions Options()
{
    const char *term = std::getenv("TERM");
    bool colour = isatty(STDOUT_FILENO) != 0 && term != nullptr && std::strcmp(term, "dumb") != 0;
    return colour ? benchmark::ConsoleReporter::OO_ColorTabular
                  : benchmark::ConsoleReporter::OO_Tabular;
}

}  // namespace

Spread SpreadOf(std::vector<double> values)
{
    Spread spread;
    spread.runs = values.size();
    // No values give a spread of zeros with runs 0; the indexing below needs at least one.
    if (values.empty()) {
        return spread;
    }
    std::sort(values.begin(), values.end());
    std::size_t middle = values.size() / 2;
    // Sorted values 1, 2, 4, 9 have middle 2 and give (2 + 4) / 2 = 3; with three values middle is
    // 1, the second one.
    spread.median = values.size() % 2 != 0 ? values[middle]
                                           : (values[middle - 1] + values[middle]) / 2;
    spread.lowest = values.front();
    spread.highest = values.back();
    return spread;
}

MedianReporter::MedianReporter() : ConsoleReporter(Options()) {}

void MedianReporter::ReportRuns(const std::vector<Run> &runs)
{
    bool repeated = false;
    for (const Run &run : runs) {
        // Aggregates are skipped here, so that means and medians do not mix with the measured
        // runs.
        if (run.run_type != Run::RT_Iteration) {
            continue;
        }
        repeated = repeated || run.repetitions > 1;
        const std::string &name = run.run_name.function_name;
        // order_ keeps the order of first appearance, which the map, sorted by name, would lose. A
        // benchmark whose runs all failed is still listed, with an empty vector.
        if (!runs_.count(name)) {
            order_.push_back(name);
        }
        std::vector<Run> &kept = runs_[name];
        if (!run.error_occurred) {
            kept.push_back(run);
        }
    }
    // The repetitions of a repeated benchmark are summed up by its aggregates and the ratios.
    if (!repeated) {
        // A batch of aggregates alone leaves repeated false and so reaches the table.
        ConsoleReporter::ReportRuns(runs);
    }
}

void MedianReporter::Finalize()
{
    ConsoleReporter::Finalize();
    PrintRatios();
    GetOutputStream().flush();
}

const std::vector<MedianReporter::Run> &MedianReporter::Repetitions(const std::string &benchmark) const
{
    // Static, so that the reference returned for an unknown name stays valid after the call.
    static const std::vector<Run> none;
    auto found = runs_.find(benchmark);
    return found == runs_.end() ? none : found->second;
}

std::optional<Spread> MedianReporter::CounterSpread(const std::string &benchmark,
                                                    const std::string &counter) const
{
    std::vector<double> values;
    for (const Run &run : Repetitions(benchmark)) {
        // Runs without this counter are left out, so the spread may count fewer runs than there
        // were repetitions.
        auto found = run.counters.find(counter);
        if (found != run.counters.end()) {
            values.push_back(found->second.value);
        }
    }
    if (values.empty()) {
        return std::nullopt;
    }
    return SpreadOf(std::move(values));
}

std::optional<Spread> MedianReporter::RealTimeSpread(const std::string &benchmark) const
{
    std::vector<double> values;
    for (const Run &run : Repetitions(benchmark)) {
        // This is time per iteration in the run's own time unit, so two spreads can be divided
        // only if both benchmarks use the same unit.
        values.push_back(run.GetAdjustedRealTime());
    }
    if (values.empty()) {
        return std::nullopt;
    }
    return SpreadOf(std::move(values));
}

namespace {

// What the label says a ratio counter divides by ("ratio: <bound>; ..."); empty if it says not.
std::string BoundIn(const std::string &label, const std::string &counter)
{
    std::string key = counter + ": ";
    // With "export_ratio: A; simulator_ratio: B" and counter "simulator_ratio", the first part
    // does not match, at moves past the "; ", and the second part yields "B". The key must begin
    // the part, so "ratio" does not match "export_ratio: A".
    for (std::size_t at = 0; at < label.size();) {
        std::size_t end = label.find("; ", at);
        std::string part = label.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (part.compare(0, key.size(), key) == 0) {
            return part.substr(key.size());
        }
        at = end == std::string::npos ? label.size() : end + 2;
    }
    return {};
}

}  // namespace

// A ratio counter is named "ratio" or ends in "_ratio"; the run's label names what each one
// divides by, and a "target" counter is the one "ratio" is held to.
void MedianReporter::PrintRatios()
{
    for (const std::string &name : order_) {
        const std::vector<Run> &runs = Repetitions(name);
        if (runs.empty()) {
            continue;
        }
        // The first good run stands for the others in which counters exist, the label and the
        // target; the figures come from all the runs.
        const Run &first = runs.front();
        for (const auto &[counter, value] : first.counters) {
            if (counter != "ratio" && !EndsWith(counter, "_ratio")) {
                continue;
            }
            std::string what = counter;
            std::string bound = BoundIn(first.report_label, counter);
            if (!bound.empty()) {
                what += " over " + bound;
            }
            auto target = first.counters.find("target");
            if (counter == "ratio" && target != first.counters.end()) {
                char text[48];
                std::snprintf(text, sizeof(text), " (target %.2f)", target->second.value);
                what += text;
            }
            // The dereference holds because the counter was found in the first of these same runs,
            // so the spread has at least one value.
            PrintRatio(name, *CounterSpread(name, counter), what);
        }
    }
}

void MedianReporter::PrintRatio(const std::string &name, const Spread &spread,
                                const std::string &what)
{
    std::ostream &out = GetOutputStream();
    if (!headed_) {
        out << "\nRatios: the median of each benchmark's runs [lowest .. highest]\n";
        headed_ = true;
    }
    // The cut at 95 characters applies to the name and figures only; what is streamed separately
    // and may be longer.
    char figures[96];
    std::snprintf(figures, sizeof(figures), "  %-16s %6.3f [%.3f .. %.3f] of %zu run%s: ",
                  name.c_str(), spread.median, spread.lowest, spread.highest, spread.runs,
                  spread.runs == 1 ? "" : "s");
    out << figures << what << '\n';
}

int RunWithMedians(int argc, char **argv, int repetitions, MedianReporter &reporter)
{
    std::vector<char *> args(argv, argv + argc);
    // Starts after the program's name, so argv must hold at least that. A prefix match also finds
    // the flag with its "=value".
    bool asked = std::any_of(args.begin() + 1, args.end(), [](const char *arg) {
        return std::strncmp(arg, kRepetitionsFlag, std::strlen(kRepetitionsFlag)) == 0;
    });
    // Declared outside the if because args keeps a pointer into it until the library has parsed
    // the flags.
    std::string flag = std::string(kRepetitionsFlag) + "=" + std::to_string(repetitions);
    if (!asked) {
        args.push_back(flag.data());
    }
    // Counted before the closing null pointer is added, as main's argc is.
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    // Initialize has removed the flags it knows and lowered count, so whatever is left besides the
    // program's name ends the run with status 2.
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

int RunWithMedians(int argc, char **argv, int repetitions)
{
    MedianReporter reporter;
    return RunWithMedians(argc, argv, repetitions, reporter);
}

}  // namespace bench
