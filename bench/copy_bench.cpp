// The driver's own page-chunked copy between a request's buffer and the bounce buffer, against
// a single memcpy of the same 64 KiB. A white-box benchmark: it calls the driver's routine
// directly, so it alone among the benchmarks sees the driver's private headers.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/median_reporter.h"
#include "miniport/miniport.h"
#include "platform/host/system_memory.h"
#include "platform/scsiport/port_driver.h"

namespace {

constexpr ULONG kCopyBytes = 65536;
constexpr int kRepetitions = 15;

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
BENCHMARK(BM_ScsiCopyBufferBytes64K);

void BM_Memcpy64K(benchmark::State &state)
{
    CopyBuffers buffers;
    for (auto _ : state) {
        std::memcpy(buffers.requestStart(), buffers.bounce.data(), kCopyBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kCopyBytes);
}
BENCHMARK(BM_Memcpy64K);

// The chunked copy's time over memcpy's, from the medians of their repetitions.
class CopyRatioReporter : public bench::MedianReporter {
protected:
    void PrintRatios() override
    {
        auto chunked = RealTimeSpread("BM_ScsiCopyBufferBytes64K");
        auto plain = RealTimeSpread("BM_Memcpy64K");
        if (!chunked || !plain || plain->median <= 0 || plain->lowest <= 0) {
            return;
        }
        // The spread: the chunked copy's fastest and slowest runs over memcpy's median.
        bench::Spread ratio{chunked->median / plain->median, chunked->lowest / plain->median,
                            chunked->highest / plain->median, chunked->runs};
        PrintRatio("ScsiCopyBufferBytes/memcpy", ratio,
                   "time of the page-chunked copy of 64 KiB over one memcpy's (target: at most 1.10)");
    }
};

}  // namespace

int main(int argc, char **argv)
{
    CopyRatioReporter reporter;
    return bench::RunWithMedians(argc, argv, kRepetitions, reporter);
}
