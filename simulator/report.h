// Everything a run found, and the report a person reads: the units, the workload's phases
// with their throughput, the class driver's SRBs by command, status and sense key with
// latency percentiles, the data check, and the verifier's findings.
// Runs on: the simulator's main thread (the driving thread), once the world is down; a stop
// report also on the containment's reporting thread. No IRQL: outside the kernel model.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/runtime/verifier.h"
#include "simulator/exit_status.h"
#include "simulator/statistics.h"
#include "world/usb_monitor.h"
#include "simulator/workload.h"

namespace sim {

struct UnitReport {
    unsigned lun = 0;
    std::string vendor;
    std::string product;
    std::string revision;
    std::string kind;  // "disk", "CD-ROM"
    bool removable = false;
    bool ready = false;
    bool writeProtected = false;
    std::uint64_t blocks = 0;
    std::uint32_t blockSize = 0;
    std::string medium;  // "in memory", "image disk.img (read-only)"
};

struct RunReport {
    std::string driver;  // the driver file that ran, or "compiled-in"
    std::string clock;
    std::string profile;  // the port driver's, by name
    std::uint64_t tickMicroseconds = 0;  // the clock tick the run had; 0 for none
    // The system's tick before a driver asked for a finer one (ExSetTimerResolution).
    std::uint64_t normalTickMicroseconds = 0;
    std::string link;
    std::uint64_t seed = 0;
    std::vector<std::string> faults;
    std::optional<std::string> bootFailure;
    std::vector<UnitReport> units;
    std::vector<CommandSummary> commands;
    std::map<std::string, std::uint64_t> srbStatuses;
    std::map<std::string, std::uint64_t> scsiStatuses;
    std::map<std::string, std::uint64_t> senseKeys;
    std::uint64_t usbCommands = 0;  // the commands that reached the device: the CBWs it took
    UsbCounts usb;
    // What the device's own sense said of each medium error (MediumErrors::Counts).
    std::map<std::string, std::uint64_t> mediumErrors;
    WorkloadResult workload;
    std::optional<std::string> hang;
    std::optional<std::string> endProblem;  // what the end of the run could not finish
    // The stop report of a loaded driver file that faulted or ran too long; the rest of the
    // report is then as far as the run had got.
    std::optional<std::string> stop;
    std::vector<standin::VerifierFinding> findings;
    // Outputs that could not be written in full ("cannot write the trace to t.txt: ...").
    std::vector<std::string> outputFailures;
    bool interrupted = false;
};

// kExitClean, kExitFailed, kExitNothingChecked or kExitInterrupted.
int ExitStatusOf(const RunReport &report);
// Why a run that nothing else failed checked nothing (kExitNothingChecked), or nothing when it
// compared blocks or failed otherwise.
std::optional<std::string> NothingChecked(const RunReport &report);
// Bytes per microsecond are megabytes (10^6) per second.
double MegabytesPerSecond(std::uint64_t bytes, std::uint64_t microseconds);

void WriteText(const RunReport &report, std::ostream &out);

}  // namespace sim
