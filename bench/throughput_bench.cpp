// Sequential 64 KiB reads and writes through the whole stack on the real-time clock: the
// class-driver model's SRBs, one 64 KiB transfer each and several deep in the port driver's
// queue, through the driver to the emulated disk and back.
//
// Every command waits for the driver's first poll, 2000 microseconds after it is queued, so
// with the no-delay link the design bound is 65536 bytes per 2000 microseconds (32.8 MB/s).
// With the full-speed link the bound is what the link model lets through back to back: 65536
// bytes per its command time for them (the bulk-only wrappers' overhead and the payload at the
// link's payload rate). Each benchmark reports "ratio", its throughput over its bound, beside
// the "target" it is held to; the full-speed ones also report "payload_ratio", the throughput
// over the bare payload rate.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/sequential_pass.h"
#include "companion/link_model.h"

namespace {

using Seconds = std::chrono::duration<double>;

constexpr std::uint64_t kTransfer = 64 * 1024;
constexpr Seconds kFirstPoll = std::chrono::microseconds(2000);
constexpr double kDesignTarget = 0.95;
constexpr double kFullSpeedTarget = 0.97;
// Each iteration moves this much, as SRBs of kTransfer bytes.
constexpr std::uint64_t kRequestBytes = 16 * kTransfer;
constexpr std::uint64_t kUnitBytes = std::uint64_t{64} << 20;

struct Bound {
    double bytesPerSecond;
    double target;
};

Bound DesignBound() { return {kTransfer / kFirstPoll.count(), kDesignTarget}; }

Bound LinkBound(companion::LinkSpeed speed)
{
    companion::LinkModel link(speed);
    return {kTransfer / Seconds(link.CommandTime(kTransfer)).count(), kFullSpeedTarget};
}

// What one more payload costs the link beyond its fixed overhead.
double PayloadRate(companion::LinkSpeed speed)
{
    companion::LinkModel link(speed);
    auto extra = link.CommandTime(2 * kTransfer) - link.CommandTime(kTransfer);
    return kTransfer / Seconds(extra).count();
}

// Returns the bytes per second moved, or 0 after reporting a failure.
double Sequential(benchmark::State &state, companion::LinkSpeed link, bool write)
{
    bench::SequentialPass pass(bench::DiskPlan(kUnitBytes, link), kRequestBytes);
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

void Report(benchmark::State &state, double bytesPerSecond, Bound bound)
{
    state.counters["ratio"] = bytesPerSecond / bound.bytesPerSecond;
    state.counters["target"] = bound.target;
}

void NoDelayRead(benchmark::State &state)
{
    Report(state, Sequential(state, companion::LinkSpeed::None, false), DesignBound());
}

void NoDelayWrite(benchmark::State &state)
{
    Report(state, Sequential(state, companion::LinkSpeed::None, true), DesignBound());
}

void FullSpeed(benchmark::State &state, bool write)
{
    constexpr auto kSpeed = companion::LinkSpeed::FullSpeed;
    double bytesPerSecond = Sequential(state, kSpeed, write);
    Report(state, bytesPerSecond, LinkBound(kSpeed));
    state.counters["payload_ratio"] = bytesPerSecond / PayloadRate(kSpeed);
}

void FullSpeedRead(benchmark::State &state) { FullSpeed(state, false); }
void FullSpeedWrite(benchmark::State &state) { FullSpeed(state, true); }

BENCHMARK(NoDelayRead)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(NoDelayWrite)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(FullSpeedRead)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(FullSpeedWrite)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
