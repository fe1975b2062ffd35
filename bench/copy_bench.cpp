// The driver's own page-chunked copy between a request's buffer and the bounce buffer, against
// a single memcpy of the same 64 KiB. A white-box benchmark: it calls the driver's routine
// directly, so it alone among the benchmarks sees the driver's private headers.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "miniport/miniport.h"
#include "platform/host/system_memory.h"
#include "platform/scsiport/port_driver.h"

namespace {

constexpr ULONG kCopyBytes = 65536;

struct CopyBuffers {
    standin::SystemBuffer request{kCopyBytes + 4096};
    standin::SystemBuffer bounce{kCopyBytes};
    // A request buffer that starts mid-page, as real ones do: 17 chunks instead of 16.
    PUCHAR requestStart() { return request.data() + 0x200; }
};

void BM_ScsiCopyBufferBytes64K(benchmark::State &state)
{
    standin::PortDriver port(standin::ClockMode::Manual, standin::PortProfile::Ideal());
    CopyBuffers buffers;
    for (auto _ : state) {
        ScsiCopyBufferBytes(buffers.requestStart(), buffers.bounce.data(), kCopyBytes, TRUE);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kCopyBytes);
}
BENCHMARK(BM_ScsiCopyBufferBytes64K)->Repetitions(15)->ReportAggregatesOnly(true);

void BM_Memcpy64K(benchmark::State &state)
{
    CopyBuffers buffers;
    for (auto _ : state) {
        std::memcpy(buffers.requestStart(), buffers.bounce.data(), kCopyBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kCopyBytes);
}
BENCHMARK(BM_Memcpy64K)->Repetitions(15)->ReportAggregatesOnly(true);

// Prints the console report, then the chunked copy's time as a ratio to memcpy's: the
// medians when the run has repetitions, which single out the copy from the machine's noise.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &run : runs) {
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || (run.run_type == Run::RT_Iteration && !medians_.count(run.run_name.function_name))) {
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
            if (median) {
                medians_.insert(run.run_name.function_name);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        auto chunked = times_.find("BM_ScsiCopyBufferBytes64K");
        auto plain = times_.find("BM_Memcpy64K");
        if (chunked != times_.end() && plain != times_.end() && plain->second > 0) {
            double ratio = chunked->second / plain->second;
            std::printf("ScsiCopyBufferBytes / memcpy over 64 KiB: %.3f (target: at most 1.10)\n",
                        ratio);
        }
    }

private:
    std::map<std::string, double> times_;
    std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
