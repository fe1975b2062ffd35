// What the driver itself costs: one command's round trip on the hand-driven clock, the driver
// seen only from outside, as the system sees it.
#include <benchmark/benchmark.h>

#include "bench/median_reporter.h"
#include "classdriver/request_slot.h"
#include "classdriver/scsi_commands.h"
#include "companion/scripted_companion.h"
#include "platform/kernel/model.h"
#include "platform/kernel/session.h"
#include "platform/scsiport/port_driver.h"

namespace {

constexpr ULONG kTimeoutSeconds = 10;
constexpr int kRepetitions = 5;

// TEST UNIT READY from AtapiStartIo through the worker and the companion to the poll's
// completion: translation, the work item, the IRP, the done mark and the completion sequence.
// The driver is booted from DriverEntry against the emulated stick, as the system boots it.
void BM_CommandRoundTrip(benchmark::State &state)
{
    standin::KernelSession kernel(standin::WorkMode::Manual);
    // The ideal profile: the round trip is timed to the design's first poll, not a tick.
    standin::PortDriver port(standin::ClockMode::Manual, standin::PortProfile::Ideal());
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
    slot.Prepare({}, {SRB_FUNCTION_EXECUTE_SCSI, classdriver::TestUnitReadyCdb(),
                      classdriver::Direction::None, 0, 0, kTimeoutSeconds});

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

}  // namespace

int main(int argc, char **argv) { return bench::RunWithMedians(argc, argv, kRepetitions); }
