// The limits the benchmarks hold throughput to: physical (the USB link's payload rate) or the
// design's (one 64 KiB command per first poll), never a constant of the model under test, so
// that a wrong model shows as a wrong ratio.
// Runs on: SetRatios on the benchmark's thread, after its runs; no IRQL: outside the kernel model.
#pragma once

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace bench {

struct Bound {
    const char *name;  // what it is and how much, for the benchmark's label
    double bytesPerSecond;
};

// Every command waits for the driver's first poll, asked for 2000 us after it is queued.
inline constexpr Bound kDesignBound{
    "the design bound 65536 B/2000 us = 32.77 MB/s", 65536 / 0.002};
// Full speed: at most 19 bulk packets of 64 bytes in each 1 ms frame.
inline constexpr Bound kFullSpeedPayload{
    "USB full speed 19 x 64 B/1 ms = 1.216 MB/s", 19.0 * 64 * 1000};
// High speed: at most 13 bulk packets of 512 bytes in each 125 us microframe.
inline constexpr Bound kHighSpeedPayload{
    "USB high speed 13 x 512 B/125 us = 53.248 MB/s", 13.0 * 512 * 8000};
// With a 15.625 ms clock tick each command's first poll comes on the first tick after its
// 2 ms: one 64 KiB command per tick.
inline constexpr Bound kTick15625Bound{
    "one 64 KiB command per 15.625 ms tick = 4.194 MB/s", 65536 / 0.015625};

// The target system's clock once the driver has asked for its 1 ms tick: a timer's due time is
// counted from the last tick, so a command started within the tick after the completion before
// it gets its 2 ms first poll two ticks after that completion: 2 ms a command at best.
inline constexpr Bound kTick1msBound{
    "one 64 KiB command per two 1 ms ticks (its first poll, counted from the last tick) = 32.77 MB/s",
    65536 / 0.002};
// The target system's clock as it was before: one 64 KiB command per 15 ms tick.
inline constexpr Bound kTick15msBound{
    "one 64 KiB command per 15 ms tick = 4.369 MB/s", 65536 / 0.015};

// Sets each named counter to the throughput over its bound, "target" to what "ratio" is held
// to, and the label to what each ratio divides by: "ratio: <bound>; link_ratio: <bound>".
inline void SetRatios(benchmark::State &state, double bytesPerSecond, double target,
                      std::initializer_list<std::pair<const char *, Bound>> ratios)
{
    std::string label;
    for (const auto &[counter, bound] : ratios) {
        state.counters[counter] = bytesPerSecond / bound.bytesPerSecond;
        label += std::string(label.empty() ? "" : "; ") + counter + ": " + bound.name;
    }
    state.counters["target"] = target;
    state.SetLabel(label);
}

}  // namespace bench
