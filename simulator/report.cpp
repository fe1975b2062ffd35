/*
 * Turns a finished or cut-off RunReport into the text a person reads and into the exit status.
 * WriteText prints the heading and then calls one writer per section, with the verdict last, since
 * its text speaks of the report above. ExitStatusOf is the one place that ranks outcomes: the
 * printed verdict and NothingChecked both ask it, so the three cannot disagree. The code here
 * keeps no state and only reads the report it is given.
 */
#include "simulator/report.h"

#include <algorithm>
#include <cstdio>

#include "world/quantities.h"

namespace sim {
namespace {

// Builds one piece of text in a 256-byte buffer: snprintf cuts anything longer to 255 characters
// and still ends it with a null. The values go through C varargs, so strings must come as c_str()
// and each type must match its conversion.
std::string Format(const char *format, auto... values)
{
    char text[256];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

// Lists the counts in the map's name order, so equal maps give equal text: {"a": 2, "b": 1}
// becomes "a 2, b 1".
std::string Counts(const std::map<std::string, std::uint64_t> &counts)
{
    if (counts.empty()) {
        return "none";
    }
    std::string text;
    for (const auto &[name, count] : counts) {
        text += (text.empty() ? "" : ", ") + name + " " + std::to_string(count);
    }
    return text;
}

std::string Milliseconds(std::uint64_t microseconds)
{
    return Format("%.3f", static_cast<double>(microseconds) / 1000.0);
}

// A tick of 0 stands for no clock tick. The normal tick is named only when the run's differs: 1000
// against 15625 gives "1.000 ms clock tick as the driver asked; normally 15.625 ms".
std::string TickText(const RunReport &report)
{
    if (report.tickMicroseconds == 0) {
        return "no clock tick";
    }
    std::string text = Milliseconds(report.tickMicroseconds) + " ms clock tick";
    if (report.tickMicroseconds != report.normalTickMicroseconds) {
        text += " as the driver asked; normally " +
                Milliseconds(report.normalTickMicroseconds) + " ms";
    }
    return text;
}

void WriteUnits(const RunReport &report, std::ostream &out)
{
    out << "Units found:\n";
    for (const UnitReport &unit : report.units) {
        out << Format("  LUN %u  %-8s %-16s %-4s  ", unit.lun, unit.vendor.c_str(),
                      unit.product.c_str(), unit.revision.c_str())
            << unit.kind << (unit.removable ? ", removable" : "");
        // The size is printed only for a ready unit. blocks is 64 bits wide, so the product with
        // the 32-bit blockSize is worked out in 64 bits.
        if (unit.ready) {
            out << ", " << unit.blocks << " blocks of " << unit.blockSize << " bytes ("
                << FormatBytes(unit.blocks * unit.blockSize) << ")"
                << (unit.writeProtected ? ", write-protected" : "");
        } else {
            out << ", not ready";
        }
        out << ", " << unit.medium << "\n";
    }
}

void WritePhases(const WorkloadResult &workload, std::ostream &out)
{
    out << "Workload:\n";
    for (const PhaseResult &phase : workload.phases) {
        std::uint64_t took = phase.endedAt - phase.startedAt;
        // The casts make the arguments match %llu on platforms where std::uint64_t is unsigned
        // long. Times are in microseconds, as MegabytesPerSecond needs.
        out << Format("  %-14s %8llu requests  %10s  %9s  %8.2f MB/s\n", phase.name.c_str(),
                      static_cast<unsigned long long>(phase.operations),
                      FormatBytes(phase.bytes).c_str(),
                      FormatDuration(std::chrono::microseconds(took)).c_str(),
                      MegabytesPerSecond(phase.bytes, took));
    }
}

void WriteCommands(const RunReport &report, std::ostream &out)
{
    out << Format("Commands (SRBs):  %-20s %8s %12s %9s %9s %9s %9s\n", "", "count", "bytes",
                  "p50 ms", "p90 ms", "p99 ms", "max ms");
    for (const CommandSummary &command : report.commands) {
        out << Format("  %-35s %8llu %12llu %9s %9s %9s %9s\n", command.name.c_str(),
                      static_cast<unsigned long long>(command.count),
                      static_cast<unsigned long long>(command.bytes),
                      Milliseconds(command.latency.p50).c_str(),
                      Milliseconds(command.latency.p90).c_str(),
                      Milliseconds(command.latency.p99).c_str(),
                      Milliseconds(command.latency.max).c_str());
    }
    out << "SRB status:    " << Counts(report.srbStatuses) << "\n";
    out << "SCSI status:   " << Counts(report.scsiStatuses) << "\n";
    out << "Sense keys:    " << Counts(report.senseKeys) << "\n";
}

// What reached the device and how its transfers went: the count of commands a capture of the
// bus shows, and the transfers that did not end well.
void WriteUsb(const RunReport &report, std::ostream &out)
{
    out << "USB:           " << report.usbCommands << " commands reached the device in "
        << report.usb.transfers << " transfers; failed transfers: " << Counts(report.usb.failed)
        << "; reset recoveries: " << report.usb.resetRecoveries << "\n";
    if (!report.usb.deviceSense.empty()) {
        out << "Device sense:  " << Counts(report.usb.deviceSense)
            << " (the device's own, as it answered REQUEST SENSE)\n";
    }
}

void WriteData(const RunReport &report, std::ostream &out)
{
    const WorkloadResult &workload = report.workload;
    out << "I/O errors:    " << Counts(workload.ioErrors) << "\n";
    if (!report.mediumErrors.empty()) {
        out << "Medium errors: " << Counts(report.mediumErrors) << " (the device's sense)\n";
    }
    const CheckResult &check = workload.check;
    out << "Data:          " << check.compared << " blocks compared, " << check.mismatched
        << " mismatched, " << check.skipped << " not checked (unknown after a failed write)\n";
    for (const Mismatch &mismatch : workload.mismatches) {
        out << "  MISMATCH: LUN " << mismatch.lun << " block " << mismatch.block << " ("
            << mismatch.phase << ")\n";
    }
    // Gives a reason only when the exit status is kExitNothingChecked, so a failed or interrupted
    // run that compared no blocks does not get this line.
    if (auto why = NothingChecked(report)) {
        out << "  NOTHING CHECKED: " << *why << "\n";
    }
}

void WriteVerdict(const RunReport &report, std::ostream &out)
{
    if (report.stop) {
        out << "Stopped:       the driver file faulted or ran too long; the report above is as "
               "far as the run got\n"
            << *report.stop << "\n";
    }
    if (report.findings.empty()) {
        out << "Verifier:      no findings\n";
    }
    for (const auto &finding : report.findings) {
        out << "  VERIFIER: " << finding.Text() << ": " << finding.object << "\n";
    }
    // The list holds pointers, so no optional is copied: *problem is the optional, **problem its
    // text.
    for (const auto *problem : {&report.bootFailure, &report.hang, &report.endProblem}) {
        if (*problem) {
            out << "  FAILED: " << **problem << "\n";
        }
    }
    for (const std::string &failure : report.outputFailures) {
        out << "  FAILED: " << failure << "\n";
    }
    int status = ExitStatusOf(report);
    // Statuses other than the three named here, kExitFailed among them, read as FAIL.
    const char *verdict = status == kExitClean           ? "PASS"
                          : status == kExitInterrupted   ? "INTERRUPTED"
                          : status == kExitNothingChecked ? "NOTHING CHECKED"
                                                          : "FAIL";
    out << "Result:        " << verdict << " (exit status " << status << ")\n";
}

}  // namespace

// The first match wins. A stop outranks an interruption, and an interruption outranks the failures
// below, so a run that was interrupted after a mismatch returns kExitInterrupted while its report
// still lists the mismatch. Only a run with none of these reaches the question of whether it
// compared a block.
int ExitStatusOf(const RunReport &report)
{
    if (report.stop) {
        return kExitFailed;
    }
    if (report.interrupted) {
        return kExitInterrupted;
    }
    // I/O errors are the device's answers to a scripted fault; without one, the emulated
    // device never fails, so an error means the run checked less than it claims.
    bool unexplainedErrors = report.faults.empty() && !report.workload.ioErrors.empty();
    bool failed = report.workload.check.mismatched != 0 || !report.findings.empty() ||
                  report.hang || report.bootFailure || report.endProblem || unexplainedErrors ||
                  !report.outputFailures.empty() || report.stop;
    if (failed) {
        return kExitFailed;
    }
    // A run with no failure still has to have compared at least one block to count as clean; 0
    // compared and 0 mismatched proves nothing about the data.
    return report.workload.check.compared == 0 ? kExitNothingChecked : kExitClean;
}

std::optional<std::string> NothingChecked(const RunReport &report)
{
    if (ExitStatusOf(report) != kExitNothingChecked) {
        return std::nullopt;
    }
    // any_of is false for an empty list, so a run that found no units gets this reason too.
    bool anyReady = std::any_of(report.units.begin(), report.units.end(),
                                [](const UnitReport &unit) { return unit.ready; });
    if (!anyReady) {
        return "no unit was ready at bring-up (none had a medium), so no block could be read";
    }
    if (report.workload.check.skipped != 0) {
        return "every block read back was unknown after a failed write, so none could be "
               "compared";
    }
    return "every read the workload made failed (see I/O errors), so no block could be "
           "compared";
}

double MegabytesPerSecond(std::uint64_t bytes, std::uint64_t microseconds)
{
    // The zero check avoids a division by zero for a phase that took no measurable time. Example:
    // 5,000,000 bytes in 250,000 microseconds give 20.0.
    return microseconds == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(microseconds);
}

void WriteText(const RunReport &report, std::ostream &out)
{
    out << "bulkscsi-sim: " << report.clock << " clock, profile " << report.profile << " ("
        << TickText(report) << "), link " << report.link << ", seed "
        << report.seed << "\n";
    out << "  driver: " << report.driver << "\n";
    for (const std::string &fault : report.faults) {
        out << "  fault: " << fault << "\n";
    }
    WriteUnits(report, out);
    WritePhases(report.workload, out);
    WriteCommands(report, out);
    WriteUsb(report, out);
    WriteData(report, out);
    WriteVerdict(report, out);
}

}  // namespace sim
