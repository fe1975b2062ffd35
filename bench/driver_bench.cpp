// What the driver itself costs: one command's round trip on the hand-driven clock, and the
// page-chunked copy against a single memcpy of the same 64 KiB.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "classdriver/request_slot.h"
#include "classdriver/scsi_commands.h"
#include "companion/scripted_companion.h"
#include "miniport/miniport.h"
#include "platform/kernel/model.h"
#include "platform/kernel/session.h"
#include "platform/scsiport/port_driver.h"

namespace {

constexpr ULONG kCopyBytes = 65536;
constexpr ULONG kTimeoutSeconds = 10;

// TEST UNIT READY from AtapiStartIo through the worker and the companion to the poll's
// completion: translation, the work item, the IRP, the done mark and the completion sequence.
// The driver is booted from DriverEntry against the emulated stick, as the system boots it.
void BM_CommandRoundTrip(benchmark::State &state)
{
    standin::KernelSession kernel(standin::WorkMode::Manual);
    standin::PortDriver port(standin::ClockMode::Manual);
    port.SetIdleHook([] { return standin::RunWorkItems() != 0; });
    companion::ScriptedCompanion stick;
    DRIVER_OBJECT driver{};
    UNICODE_STRING registryPath{};
    if (!NT_SUCCESS(DriverEntry(&driver, &registryPath)) || port.Adapters().empty()) {
        state.SkipWithError("the driver found no adapter");
        return;
    }
    standin::PortAdapter &adapter = *port.Adapters().front();
    adapter.SetLogging(false);
    classdriver::RequestSlot slot(0);
    slot.Prepare({}, classdriver::TestUnitReadyCdb(), classdriver::Direction::None, 0,
                 kTimeoutSeconds);

    for (auto _ : state) {
        adapter.StartIo(&slot.Srb());
        standin::RunWorkItems();
        port.Advance(2000);
        if (slot.Srb().SrbStatus != SRB_STATUS_SUCCESS) {
            state.SkipWithError("the command did not complete");
            break;
        }
    }
}
BENCHMARK(BM_CommandRoundTrip);

struct CopyBuffers {
    standin::SystemBuffer request{kCopyBytes + 4096};
    standin::SystemBuffer bounce{kCopyBytes};
    // A request buffer that starts mid-page, as real ones do: 17 chunks instead of 16.
    PUCHAR requestStart() { return request.data() + 0x200; }
};

void BM_ScsiCopyBufferBytes64K(benchmark::State &state)
{
    standin::PortDriver port(standin::ClockMode::Manual);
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
