// Sequential writes and reads of a whole unit through nbdkit by nbdcopy (a real client, with
// its own request size and connections), against the same stack in this process: the
// simulator's own sequential rate, 1 MiB requests as in its pattern passes, on the same clock
// (real time), link and profile (ideal, without a clock tick, as every benchmark's). Each
// benchmark reports both rates in MB/s, each over the physical or design bound of its link
// ("export_ratio", "simulator_ratio": the design bound on the instant bus, the USB full-speed
// payload rate at full speed), and "export_over_simulator", the export's rate over the
// simulator's, beside the "target" that one is held to (0.90: the export costs little).
// They measure real time: run them on an otherwise idle machine.
// Runs on: the benchmark's thread, which waits for nbdkit and nbdcopy (processes of their own,
// outside the kernel model) and drives the in-process world (bench/sequential_pass.h).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

#include "bench/median_reporter.h"
#include "bench/physical_bounds.h"
#include "bench/sequential_pass.h"
#include "tests/support/child_process.h"

namespace {

using Seconds = std::chrono::duration<double>;

constexpr double kTarget = 0.90;
constexpr std::uint64_t kRequestBytes = 1 << 20;
constexpr int kRepetitions = 3;

struct Setting {
    standin::usb::BusSpeed link;
    const char *linkName;  // as the plugin's link= takes it
    std::uint64_t unitBytes;
    bench::Bound bound;
};

const Setting kNoDelay{standin::usb::BusSpeed::Instant, "none", std::uint64_t{64} << 20,
                       bench::kDesignBound};
// The full-speed link moves about 1 MB/s: a smaller unit keeps the run short.
const Setting kFullSpeed{standin::usb::BusSpeed::Full, "full", std::uint64_t{4} << 20,
                         bench::kFullSpeedPayload};

// Bytes per second of one pass over the unit in this process; 0 after reporting a failure.
double SimulatorRate(benchmark::State &state, const Setting &setting, bool write)
{
    bench::SequentialPass pass(bench::DiskPlan(setting.unitBytes, setting.link), kRequestBytes);
    if (const auto &failure = pass.BootFailure()) {
        state.SkipWithError(failure->c_str());
        return 0;
    }
    auto start = std::chrono::steady_clock::now();
    for (std::uint64_t done = 0; done < setting.unitBytes; done += kRequestBytes) {
        if (!pass.Next(write)) {
            state.SkipWithError("a transfer failed in process");
            return 0;
        }
    }
    Seconds took = std::chrono::steady_clock::now() - start;
    return static_cast<double>(setting.unitBytes) / took.count();
}

// Bytes per second of nbdcopy's pass over the export, timed inside nbdkit's captive command so
// that nbdkit's start and the driver's boot are not counted; 0 after reporting a failure.
double ExportRate(benchmark::State &state, const Setting &setting, bool write)
{
    bulkscsi::test::ScratchFolder folder;
    std::string source = (folder / "source.img").string();
    if (write) {
        std::ofstream(source, std::ios::binary) << std::string(setting.unitBytes, '\x5A');
    }
    std::string copy = write ? "nbdcopy '" + source + "' \"$uri\"" : "nbdcopy \"$uri\" null:";
    std::string run = "start=$(date +%s%N) && " + copy +
                      " && end=$(date +%s%N) && echo $((end - start))";
    bulkscsi::test::ProcessResult result = bulkscsi::test::RunProcess(
        {"nbdkit", "-U", (folder / "socket").string(), "--run", run, BULKSCSI_NBD_PLUGIN_FILE,
         "size=" + std::to_string(setting.unitBytes), std::string("link=") + setting.linkName,
         "profile=ideal"});
    if (result.exitStatus != 0) {
        state.SkipWithError(("nbdkit or nbdcopy failed: " + result.err).c_str());
        return 0;
    }
    double seconds = std::stod(result.out) / 1e9;
    return static_cast<double>(setting.unitBytes) / seconds;
}

// The rates over every iteration: each runs both passes, one after the other.
void Compare(benchmark::State &state, const Setting &setting, bool write)
{
    double simulatorSeconds = 0;
    double exportSeconds = 0;
    auto bytes = static_cast<double>(setting.unitBytes);
    for (auto _ : state) {
        double simulator = SimulatorRate(state, setting, write);
        double exported = ExportRate(state, setting, write);
        if (simulator == 0 || exported == 0) {
            return;
        }
        simulatorSeconds += bytes / simulator;
        exportSeconds += bytes / exported;
        state.SetIterationTime(bytes / exported);
    }
    auto moved = bytes * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(moved));
    double exportRate = moved / exportSeconds;
    double simulatorRate = moved / simulatorSeconds;
    state.counters["export_MBps"] = exportRate / 1e6;
    state.counters["simulator_MBps"] = simulatorRate / 1e6;
    state.counters["export_ratio"] = exportRate / setting.bound.bytesPerSecond;
    state.counters["simulator_ratio"] = simulatorRate / setting.bound.bytesPerSecond;
    state.counters["export_over_simulator"] = exportRate / simulatorRate;
    state.counters["target"] = kTarget;
    state.SetLabel(std::string("export_ratio: ") + setting.bound.name + "; simulator_ratio: " +
                   setting.bound.name);
}

void NoDelayWrite(benchmark::State &state) { Compare(state, kNoDelay, true); }
void NoDelayRead(benchmark::State &state) { Compare(state, kNoDelay, false); }
void FullSpeedWrite(benchmark::State &state) { Compare(state, kFullSpeed, true); }
void FullSpeedRead(benchmark::State &state) { Compare(state, kFullSpeed, false); }

BENCHMARK(NoDelayWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(NoDelayRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(FullSpeedWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(FullSpeedRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The export's rate over the simulator's, besides the ratios to the bounds.
class ExportReporter : public bench::MedianReporter {
protected:
    void PrintRatios() override
    {
        MedianReporter::PrintRatios();
        for (const char *name : {"NoDelayWrite", "NoDelayRead", "FullSpeedWrite", "FullSpeedRead"}) {
            if (auto spread = CounterSpread(name, "export_over_simulator")) {
                PrintRatio(name, *spread, "export_over_simulator (target 0.90)");
            }
        }
    }
};

}  // namespace

int main(int argc, char **argv)
{
    ExportReporter reporter;
    return bench::RunWithMedians(argc, argv, kRepetitions, reporter);
}
