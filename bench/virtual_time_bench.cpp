// The simulator's virtual clock in CPU time: whole runs of `bulkscsi-sim --clock virtual --ops N`
// (one 64 MiB unit, the no-delay link, the target system's profile, the verify workload), in
// this process, each SRB the class driver got back counted. Every part of a run shares the one
// thread, so its CPU time is the process's.
//
// - "SRBs_per_CPU_minute" is held to "target", 5 million; "CPU_us_per_SRB" should stay flat
//   from the smallest run to the largest (the boot and the 64 MiB pattern passes weigh most in
//   the smallest).
// - "workload_share" is the verify workload's own part of that CPU time: its patterns for every
//   block written and its check of every block read, redone alone for the same blocks, over
//   the run's CPU time. It is held to "workload_target", 0.30.
//
// Runs of 10 thousand to 1 million operations by default; `--largest_ops=10000000` adds a run
// of 10 million (about a minute and a half).
// Runs on: the benchmark's thread, as the simulator's driving thread in virtual time: the worker
// fibers run inside it; PASSIVE_LEVEL, DISPATCH_LEVEL inside a miniport routine.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "simulator/reference.h"
#include "simulator/simulation.h"

namespace {

constexpr double kTargetSrbsPerMinute = 5e6;
constexpr double kWorkloadTarget = 0.30;
// The pattern pass's requests, which the workload fills and checks a block at a time.
constexpr std::uint64_t kRequestBytes = std::uint64_t{1} << 20;

double ProcessCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

sim::SimOptions VirtualRun(std::uint64_t operations)
{
    sim::SimOptions options;
    options.virtualClock = true;
    options.operations = operations;
    options.progress = false;
    return options;
}

std::uint64_t Srbs(const sim::RunReport &report)
{
    std::uint64_t srbs = 0;
    for (const sim::CommandSummary &command : report.commands) {
        srbs += command.count;
    }
    return srbs;
}

std::uint64_t BytesWritten(const sim::RunReport &report)
{
    for (const sim::CommandSummary &command : report.commands) {
        if (command.name == "WRITE(10)") {
            return command.bytes;
        }
    }
    return 0;
}

// The CPU seconds of the workload's own work for a run: a pattern made for every byte it wrote,
// and every block it compared regenerated and compared again.
double WorkloadSeconds(std::uint64_t bytesWritten, std::uint64_t blocksCompared,
                       std::uint32_t blockSize, std::uint64_t unitBlocks)
{
    sim::UnitReference reference(unitBlocks, blockSize, 1, sim::ZeroContent());
    std::vector<std::uint8_t> data(kRequestBytes);
    std::uint64_t requestBlocks = kRequestBytes / blockSize;
    std::uint32_t stamp = reference.NextStamp();
    reference.FillPattern(0, stamp, data);
    reference.Wrote(0, requestBlocks, stamp);
    double start = ProcessCpuSeconds();
    for (std::uint64_t done = 0; done < bytesWritten; done += kRequestBytes) {
        reference.FillPattern(0, stamp, data);
        benchmark::DoNotOptimize(data.data());
    }
    for (std::uint64_t done = 0; done < blocksCompared; done += requestBlocks) {
        benchmark::DoNotOptimize(reference.Check(0, data));
    }
    return ProcessCpuSeconds() - start;
}

void VirtualTimeRuns(benchmark::State &state)
{
    auto operations = static_cast<std::uint64_t>(state.range(0));
    std::atomic<bool> stop{false};
    double cpuSeconds = 0;
    double workloadSeconds = 0;
    std::uint64_t srbs = 0;
    for (auto _ : state) {
        double start = ProcessCpuSeconds();
        sim::Simulation simulation(VirtualRun(operations), stop);
        sim::ProgressBar progress(false);
        sim::RunReport report = simulation.Run(nullptr, progress, [](const sim::RunReport &) {});
        cpuSeconds += ProcessCpuSeconds() - start;
        if (sim::ExitStatusOf(report) != sim::kExitClean || report.units.empty()) {
            state.SkipWithError("the run did not end clean");
            return;
        }
        srbs += Srbs(report);
        const sim::UnitReport &unit = report.units.front();
        workloadSeconds += WorkloadSeconds(BytesWritten(report), report.workload.check.compared,
                                           unit.blockSize, unit.blocks);
    }
    state.counters["SRBs_per_CPU_minute"] = static_cast<double>(srbs) / cpuSeconds * 60;
    state.counters["target"] = kTargetSrbsPerMinute;
    state.counters["CPU_us_per_SRB"] = cpuSeconds / static_cast<double>(srbs) * 1e6;
    state.counters["workload_share"] = workloadSeconds / cpuSeconds;
    state.counters["workload_target"] = kWorkloadTarget;
}

// Takes `--largest_ops=N` out of the arguments: the largest run, if larger than the default's.
std::int64_t LargestOperations(int &argc, char **argv)
{
    const char *flag = "--largest_ops=";
    std::int64_t largest = 1'000'000;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) {
            largest = std::strtoll(argv[i] + std::strlen(flag), nullptr, 10);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return largest;
}

}  // namespace

int main(int argc, char **argv)
{
    std::int64_t largest = LargestOperations(argc, argv);
    auto *runs = benchmark::RegisterBenchmark("VirtualTime/NoDelay64MiB/ops", VirtualTimeRuns);
    for (std::int64_t operations = 10'000;; operations *= 10) {
        runs->Arg(operations);
        if (operations * 10 > largest) {
            break;
        }
    }
    runs->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
