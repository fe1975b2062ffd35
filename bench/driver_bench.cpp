// What the driver itself costs: one command's round trip on the hand-driven clock, the driver
// seen only from outside, as the system sees it.
// Runs on: the benchmark's thread; the driver at the levels bench/booted_driver.h gives.
#include <benchmark/benchmark.h>

#include "bench/booted_driver.h"
#include "bench/median_reporter.h"
#include "classdriver/request_slot.h"
#include "classdriver/scsi_commands.h"

namespace {

constexpr ULONG kTimeoutSeconds = 10;
constexpr int kRepetitions = 5;

// TEST UNIT READY from AtapiStartIo through the worker and the companion to the poll's
// completion: translation, the work item, the IRP, the done mark and the completion sequence.
void BM_CommandRoundTrip(benchmark::State &state)
{
    bench::BootedDriver driver;
    if (!driver.Booted()) {
        state.SkipWithError("the driver found no adapter");
        return;
    }
    classdriver::RequestSlot slot(0);
    slot.Prepare({}, {SRB_FUNCTION_EXECUTE_SCSI, classdriver::TestUnitReadyCdb(),
                      classdriver::Direction::None, 0, 0, kTimeoutSeconds});

    for (auto _ : state) {
        if (driver.Run(slot.Srb()) != SRB_STATUS_SUCCESS) {
            state.SkipWithError("the command did not complete");
            break;
        }
    }
}
BENCHMARK(BM_CommandRoundTrip);

}  // namespace

int main(int argc, char **argv) { return bench::RunWithMedians(argc, argv, kRepetitions); }
