// Sequential 64 KiB reads and writes through the whole stack on the real-time clock: the
// class-driver model's SRBs, one 64 KiB transfer each and several deep in the port driver's
// queue, through the driver, the companion USB bulk driver and the USB bus model to the
// emulated device and back. Each is held to a physical or design limit (bench/physical_bounds.h),
// not to the models' constants:
//
// - On the instant bus every command waits for the driver's first poll, 2000 microseconds after
//   it is queued: the design bound is 65536 bytes per 2 ms (32.77 MB/s).
// - At full speed the bus carries at most 19 bulk packets of 64 bytes per 1 ms frame, 1.216 MB/s
//   of payload; a 64 KiB command takes longer than the first poll, so the link is the bound.
// - At high speed, at most 13 packets of 512 bytes per 125 us microframe, 53.248 MB/s; a 64 KiB
//   command takes about 1.2 ms, so the first poll is the bound again (about 0.62 of the link).
// - With the target system's clock tick at 15.625 ms, each first poll comes on the next tick:
//   one 64 KiB command per tick, 4.194 MB/s, on the instant bus.
// - The target system as it runs the driver: profile nt, whose 15 ms tick becomes the 1 ms the
//   driver asks for, at high speed. A timer is counted from the last tick, so a command that
//   starts within the tick after the completion before it has its first poll two ticks after
//   that completion: 2 ms a command, the design bound again, for a command whose answer is
//   there by then; "over_15ms" says how many times the 15 ms tick's bound that is.
//
// Each reports "ratio" (throughput over its bound) beside the "target" it is held to; the
// high-speed ones also report "link_ratio", the throughput over the link's payload rate. The
// summary below the table gives each ratio's median over the repetitions and their spread.
// Runs on: the benchmark's thread, as the driving thread of each real-time world
// (bench/sequential_pass.h), at PASSIVE_LEVEL.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/median_reporter.h"
#include "bench/physical_bounds.h"
#include "bench/sequential_pass.h"

namespace {

using Seconds = std::chrono::duration<double>;
using standin::usb::BusSpeed;

constexpr std::uint64_t kTransfer = 64 * 1024;
constexpr double kTarget = 0.95;
// Each iteration moves this much, as SRBs of kTransfer bytes.
constexpr std::uint64_t kRequestBytes = 16 * kTransfer;
constexpr std::uint64_t kUnitBytes = std::uint64_t{64} << 20;
constexpr std::uint64_t kTick15625Microseconds = 15625;
constexpr int kRepetitions = 5;

// Returns the bytes per second moved, or 0 after reporting a failure.
double Sequential(benchmark::State &state, const sim::WorldPlan &plan, bool write)
{
    bench::SequentialPass pass(plan, kRequestBytes);
    if (const auto &failure = pass.BootFailure()) {
        state.SkipWithError(failure->c_str());
        return 0;
    }
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!pass.Next(write)) {
            state.SkipWithError("a transfer failed");
            return 0;
        }
    }
    Seconds took = std::chrono::steady_clock::now() - start;
    double bytes = static_cast<double>(state.iterations() * kRequestBytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    return bytes / took.count();
}

double Sequential(benchmark::State &state, BusSpeed speed, bool write)
{
    return Sequential(state, bench::DiskPlan(kUnitBytes, speed), write);
}

void NoDelay(benchmark::State &state, bool write)
{
    bench::SetRatios(state, Sequential(state, BusSpeed::Instant, write), kTarget,
                     {{"ratio", bench::kDesignBound}});
}

void FullSpeed(benchmark::State &state, bool write)
{
    bench::SetRatios(state, Sequential(state, BusSpeed::Full, write), kTarget,
                     {{"ratio", bench::kFullSpeedPayload}});
}

void HighSpeed(benchmark::State &state, bool write)
{
    bench::SetRatios(state, Sequential(state, BusSpeed::High, write), kTarget,
                     {{"ratio", bench::kDesignBound}, {"link_ratio", bench::kHighSpeedPayload}});
}

// The target system's port driver with the common 15.625 ms tick, on the instant bus.
void Tick15625(benchmark::State &state, bool write)
{
    sim::WorldPlan plan = bench::DiskPlan(kUnitBytes, BusSpeed::Instant,
                                          standin::PortProfile::Nt().WithTick(kTick15625Microseconds));
    bench::SetRatios(state, Sequential(state, plan, write), kTarget,
                     {{"ratio", bench::kTick15625Bound}});
}

// The target system's port driver, its tick as the driver leaves it, on the high-speed bus.
void Target(benchmark::State &state, bool write)
{
    sim::WorldPlan plan = bench::DiskPlan(kUnitBytes, BusSpeed::High, standin::PortProfile::Nt());
    bench::SetRatios(state, Sequential(state, plan, write), kTarget,
                     {{"ratio", bench::kTick1msBound}, {"over_15ms", bench::kTick15msBound}});
}

void NoDelayRead(benchmark::State &state) { NoDelay(state, false); }
void NoDelayWrite(benchmark::State &state) { NoDelay(state, true); }
void FullSpeedRead(benchmark::State &state) { FullSpeed(state, false); }
void FullSpeedWrite(benchmark::State &state) { FullSpeed(state, true); }
void HighSpeedRead(benchmark::State &state) { HighSpeed(state, false); }
void HighSpeedWrite(benchmark::State &state) { HighSpeed(state, true); }
void Tick15625Read(benchmark::State &state) { Tick15625(state, false); }
void TargetRead(benchmark::State &state) { Target(state, false); }
void TargetWrite(benchmark::State &state) { Target(state, true); }

BENCHMARK(NoDelayRead)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(NoDelayWrite)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(FullSpeedRead)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(FullSpeedWrite)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(HighSpeedRead)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(HighSpeedWrite)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(Tick15625Read)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(TargetRead)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(TargetWrite)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char **argv) { return bench::RunWithMedians(argc, argv, kRepetitions); }
