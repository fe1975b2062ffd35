// bulkscsi-sim: boots the driver against the emulated world, runs the verify workload and
// prints the report. Its exit statuses are those of simulator/exit_status.h.
// Runs on: the process's main thread, the world's driving thread, at PASSIVE_LEVEL; SIGINT and
// SIGTERM only set the flag the workload polls.
#include <csignal>
#include <iostream>
#include <new>
#include <stdexcept>

#include "simulator/exit_status.h"
#include "simulator/json_report.h"
#include "simulator/memory_need.h"
#include "world/output_files.h"
#include "simulator/simulation.h"
#include "devices/real/candidates.h"

namespace {

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets a lock-free flag");

// Only the flag: the main thread stops the workload, settles the SRBs and reports.
extern "C" void RequestStop(int) { stopRequested = true; }

// The units and the workload's reference of every block are held in memory.
const char *const kNoMemory =
    "not enough memory for units of this size: give a smaller --size or fewer --units";

int Refuse(const std::string &message)
{
    std::cerr << "bulkscsi-sim: " << message << "\n";
    return sim::kExitBadArguments;
}

int ListUsbDevices()
{
    try {
        realusb::UsbSession session;
        std::cout << realusb::ListText(realusb::FindMassStorage(session.Context(), true));
    } catch (const realusb::UsbError &error) {
        return Refuse(error.what());
    }
    return sim::kExitClean;
}

}  // namespace

int main(int argc, char **argv)
{
    sim::ParsedOptions parsed = sim::ParseOptions(argc, argv);
    if (!parsed.options) {
        (parsed.exitStatus == sim::kExitClean ? std::cout : std::cerr) << parsed.message << "\n";
        return parsed.exitStatus;
    }
    const sim::SimOptions &options = *parsed.options;
    if (options.usbList) {
        return ListUsbDevices();
    }
    if (auto shortfall = sim::MemoryShortfall(options)) {
        return Refuse(*shortfall);
    }
    // Before the world, which writes the USB capture from its start.
    if (auto unusable = sim::OutputFiles::Unusable(options.tracePath, options.jsonPath)) {
        return Refuse(*unusable);
    }

    // From before the world is built: it takes a real device's interface from the system's
    // driver, and only a run that ends by itself gives it back.
    std::signal(SIGINT, RequestStop);
    std::signal(SIGTERM, RequestStop);
    std::unique_ptr<sim::Simulation> simulation;
    try {
        simulation = std::make_unique<sim::Simulation>(options, stopRequested);
    } catch (const std::exception &error) {
        return Refuse(error.what());
    }
    std::string error;
    auto outputs = sim::OutputFiles::Open(options.tracePath, options.jsonPath, error);
    if (!outputs) {
        return Refuse(error);
    }

    sim::ProgressBar progress(options.progress);
    sim::RunReport report;
    try {
        report = simulation->Run(outputs->Trace(), progress, [&](const sim::RunReport &soFar) {
            sim::WriteText(soFar, outputs->Report());
            outputs->Failure(sim::Output::Report);
        });
    } catch (const std::bad_alloc &) {
        return Refuse(kNoMemory);
    } catch (const std::length_error &) {
        return Refuse(kNoMemory);
    }
    simulation.reset();

    // Each output is checked before the next is written, so that what failed is in the rest.
    auto noteFailure = [&](sim::Output output) {
        if (auto failure = outputs->Failure(output)) {
            report.outputFailures.push_back(*failure);
        }
    };
    noteFailure(sim::Output::Trace);
    if (std::ostream *json = outputs->Json()) {
        sim::WriteJson(report, *json);
        noteFailure(sim::Output::Json);
    }
    sim::WriteText(report, outputs->Report());
    if (auto failure = outputs->Failure(sim::Output::Report)) {
        std::cerr << "bulkscsi-sim: " << *failure << "\n";
        return sim::kExitFailed;
    }
    return sim::ExitStatusOf(report);
}
