// The driver's own page-chunked copy between a request's buffer and the bounce buffer, against
// a single memcpy of the same 64 KiB. A white-box benchmark: it calls the driver's routine
// directly, so it alone among the benchmarks sees the driver's private headers.
// Runs on: the benchmark's thread, which calls the copy routine itself, outside any miniport
// routine: at PASSIVE_LEVEL, the thread's own level.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "bench/median_reporter.h"
#include "adapter/miniport/miniport.h"
#include "platform/runtime/system_memory.h"
#include "platform/scsiport/port_driver.h"

namespace {

constexpr ULONG kCopyBytes = 65536;
constexpr int kRepetitions = 15;
constexpr ULONG kPageBytes = 4096;

struct CopyBuffers {
    standin::SystemBuffer request{kCopyBytes + 4096};
    standin::SystemBuffer bounce{kCopyBytes};
    // A request buffer that starts mid-page, as real ones do: 17 chunks instead of 16.
    PUCHAR requestStart() { return request.data() + 0x200; }
};

void BM_ScsiCopyBufferBytes64K(benchmark::State &state)
{
    standin::VirtualTimeScheduler clock;
    standin::PortDriver port(clock, standin::PortProfile::Ideal());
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

// The same page chunks by bare memcpy calls: what chunking costs with no driver code around it,
// so that the driver's own share of the ratio to one memcpy shows.
void BM_PageChunkedMemcpy64K(benchmark::State &state)
{
    CopyBuffers buffers;
    for (auto _ : state) {
        PUCHAR request = buffers.requestStart();
        PUCHAR bounce = buffers.bounce.data();
        ULONG left = kCopyBytes;
        ULONG chunk = kPageBytes - static_cast<ULONG>(reinterpret_cast<uintptr_t>(request) % kPageBytes);
        while (left != 0) {
            chunk = std::min(chunk, left);
            std::memcpy(request, bounce, chunk);
            request += chunk;
            bounce += chunk;
            left -= chunk;
            chunk = kPageBytes;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kCopyBytes);
}
BENCHMARK(BM_PageChunkedMemcpy64K);

// The chunked copy's time over memcpy's, and over the same chunks copied by bare memcpy calls,
// from the medians of their repetitions.
class CopyRatioReporter : public bench::MedianReporter {
protected:
    void PrintRatios() override
    {
        PrintOver("BM_Memcpy64K",
                  "time of the page-chunked copy of 64 KiB over one memcpy's (target: at most 1.10)");
        PrintOver("BM_PageChunkedMemcpy64K",
                  "over the same page chunks by bare memcpy calls: the driver's own share");
    }

private:
    void PrintOver(const char *reference, const char *what)
    {
        auto chunked = RealTimeSpread("BM_ScsiCopyBufferBytes64K");
        auto plain = RealTimeSpread(reference);
        if (!chunked || !plain || plain->median <= 0) {
            return;
        }
        // The spread: the chunked copy's fastest and slowest runs over the reference's median.
        bench::Spread ratio{chunked->median / plain->median, chunked->lowest / plain->median,
                            chunked->highest / plain->median, chunked->runs};
        PrintRatio("ScsiCopyBufferBytes", ratio, what);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    CopyRatioReporter reporter;
    return bench::RunWithMedians(argc, argv, kRepetitions, reporter);
}
