// Sequential 64 KiB reads and writes through the whole stack on the real-time clock: the
// class-driver model's SRBs, one 64 KiB transfer each and several deep in the port driver's
// queue, through the driver, the companion USB bulk driver and the USB bus model to the
// emulated device and back. Each is held to a physical limit, not to the models' constants:
//
// - On the instant bus every command waits for the driver's first poll, 2000 microseconds after
//   it is queued: the design's ceiling is 65536 bytes per 2 ms (32.8 MB/s).
// - At full speed the bus carries at most 19 bulk packets of 64 bytes per 1 ms frame, 1.216 MB/s
//   of payload; a 64 KiB command takes longer than the first poll, so the link is the bound.
// - At high speed, at most 13 packets of 512 bytes per 125 us microframe, 53.248 MB/s; a 64 KiB
//   command takes about 1.2 ms, so the first poll is the bound again (about 0.62 of the link).
//
// Each reports "ratio" (throughput over its bound) beside the "target" it is held to; the
// high-speed ones also report "link_ratio", the throughput over the link's payload rate.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/sequential_pass.h"

namespace {

using Seconds = std::chrono::duration<double>;
using standin::usb::BusSpeed;

constexpr std::uint64_t kTransfer = 64 * 1024;
constexpr double kDesignCeiling = kTransfer / 0.002;    // one command per first poll
constexpr double kFullSpeedPayload = 19.0 * 64 * 1000;  // bytes per second
constexpr double kHighSpeedPayload = 13.0 * 512 * 8000;
constexpr double kTarget = 0.95;
// Each iteration moves this much, as SRBs of kTransfer bytes.
constexpr std::uint64_t kRequestBytes = 16 * kTransfer;
constexpr std::uint64_t kUnitBytes = std::uint64_t{64} << 20;

// Returns the bytes per second moved, or 0 after reporting a failure.
double Sequential(benchmark::State &state, BusSpeed speed, bool write)
{
    bench::SequentialPass pass(bench::DiskPlan(kUnitBytes, speed), kRequestBytes);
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

void Report(benchmark::State &state, double bytesPerSecond, double bound)
{
    state.counters["ratio"] = bytesPerSecond / bound;
    state.counters["target"] = kTarget;
}

void NoDelay(benchmark::State &state, bool write)
{
    Report(state, Sequential(state, BusSpeed::Instant, write), kDesignCeiling);
}

void FullSpeed(benchmark::State &state, bool write)
{
    Report(state, Sequential(state, BusSpeed::Full, write), kFullSpeedPayload);
}

void HighSpeed(benchmark::State &state, bool write)
{
    double bytesPerSecond = Sequential(state, BusSpeed::High, write);
    Report(state, bytesPerSecond, kDesignCeiling);
    state.counters["link_ratio"] = bytesPerSecond / kHighSpeedPayload;
}

void NoDelayRead(benchmark::State &state) { NoDelay(state, false); }
void NoDelayWrite(benchmark::State &state) { NoDelay(state, true); }
void FullSpeedRead(benchmark::State &state) { FullSpeed(state, false); }
void FullSpeedWrite(benchmark::State &state) { FullSpeed(state, true); }
void HighSpeedRead(benchmark::State &state) { HighSpeed(state, false); }
void HighSpeedWrite(benchmark::State &state) { HighSpeed(state, true); }

BENCHMARK(NoDelayRead)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(NoDelayWrite)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(FullSpeedRead)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(FullSpeedWrite)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(HighSpeedRead)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(HighSpeedWrite)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
