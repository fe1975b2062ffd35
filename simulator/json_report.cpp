/*
 * Turns a finished run report into one indented JSON document. WriteJson lays out the top level,
 * and the helpers each build one nested part from the report without changing it. Keys stay in
 * place whatever the outcome: a missing text becomes null and an empty list becomes []. Scripts
 * read these key names, so renaming one breaks them, while the order of the entries in the code
 * does not matter, as the library sorts an object's keys.
 */
#include "simulator/json_report.h"

#include <nlohmann/json.hpp>

namespace sim {
namespace {

using nlohmann::json;

// Null, rather than a key left out, lets a reader look up the key without testing for it first.
json Optional(const std::optional<std::string> &text)
{
    return text ? json(*text) : json(nullptr);
}

json Units(const RunReport &report)
{
    // A default-constructed json is null, so without json::array() a report with no units would
    // print null instead of []. The other lists here start the same way.
    json units = json::array();
    for (const UnitReport &unit : report.units) {
        // The library reads a braced list of pairs that each start with a string as an object, so
        // this appends one object per unit.
        units.push_back({{"lun", unit.lun},
                         {"vendor", unit.vendor},
                         {"product", unit.product},
                         {"revision", unit.revision},
                         {"kind", unit.kind},
                         {"removable", unit.removable},
                         {"ready", unit.ready},
                         {"write_protected", unit.writeProtected},
                         {"blocks", unit.blocks},
                         {"block_size", unit.blockSize},
                         {"medium", unit.medium}});
    }
    return units;
}

json Commands(const RunReport &report)
{
    json commands = json::array();
    for (const CommandSummary &command : report.commands) {
        const LatencySummary &latency = command.latency;
        // The percentiles sit in an object of their own, whose key carries the unit, microseconds,
        // for all four.
        commands.push_back({{"name", command.name},
                            {"count", command.count},
                            {"bytes", command.bytes},
                            {"latency_us",
                             {{"p50", latency.p50},
                              {"p90", latency.p90},
                              {"p99", latency.p99},
                              {"max", latency.max}}}});
    }
    return commands;
}

json Phases(const WorkloadResult &workload)
{
    json phases = json::array();
    for (const PhaseResult &phase : workload.phases) {
        // The difference is unsigned: a phase whose end came before its start would show as a huge
        // time, so both stamps must be set, in order, before the report is written.
        std::uint64_t took = phase.endedAt - phase.startedAt;
        phases.push_back({{"name", phase.name},
                          {"operations", phase.operations},
                          {"bytes", phase.bytes},
                          {"microseconds", took},
                          {"mb_per_s", MegabytesPerSecond(phase.bytes, took)}});
    }
    return phases;
}

json Data(const RunReport &report)
{
    const WorkloadResult &workload = report.workload;
    // Built apart from the returned object so that a run without mismatches still gives [].
    json mismatches = json::array();
    for (const Mismatch &mismatch : workload.mismatches) {
        mismatches.push_back(
            {{"lun", mismatch.lun}, {"block", mismatch.block}, {"phase", mismatch.phase}});
    }
    // As UnitReference::Check counts, the compared blocks include the mismatched ones: 10 compared
    // and 2 mismatched means 8 matched. Blocks not checked are in neither number.
    return {{"blocks_compared", workload.check.compared},
            {"blocks_mismatched", workload.check.mismatched},
            {"blocks_not_checked", workload.check.skipped},
            {"first_mismatches", mismatches},
            {"nothing_checked", Optional(NothingChecked(report))}};
}

json Findings(const RunReport &report)
{
    json findings = json::array();
    for (const auto &finding : report.findings) {
        findings.push_back({{"rule", finding.Text()}, {"object", finding.object}});
    }
    return findings;
}

}  // namespace

// The report must be complete up to this output. A failure to write the JSON itself is noticed by
// the caller only afterwards, so neither output_failures nor exit_status in this document can
// reflect it.
void WriteJson(const RunReport &report, std::ostream &out)
{
    json document = {
        {"driver", report.driver},
        {"clock", report.clock},
        {"profile", report.profile},
        {"tick_us", report.tickMicroseconds},
        {"normal_tick_us", report.normalTickMicroseconds},
        {"link", report.link},
        {"seed", report.seed},
        {"faults", report.faults},
        {"boot_failure", Optional(report.bootFailure)},
        {"units", Units(report)},
        {"phases", Phases(report.workload)},
        {"commands", Commands(report)},
        {"srb_status", report.srbStatuses},
        {"scsi_status", report.scsiStatuses},
        {"sense_keys", report.senseKeys},
        {"usb", {{"commands", report.usbCommands},
                 {"transfers", report.usb.transfers},
                 {"failed_transfers", report.usb.failed},
                 {"reset_recoveries", report.usb.resetRecoveries},
                 {"device_sense", report.usb.deviceSense}}},
        {"io_errors", report.workload.ioErrors},
        {"medium_errors", report.mediumErrors},
        {"data", Data(report)},
        {"hang", Optional(report.hang)},
        {"end_problem", Optional(report.endProblem)},
        {"stop", Optional(report.stop)},
        {"verifier_findings", Findings(report)},
        {"output_failures", report.outputFailures},
        {"interrupted", report.interrupted},
        {"exit_status", ExitStatusOf(report)},
    };
    // Paths are the user's bytes and need not be UTF-8: such bytes are written replaced.
    out << document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

}  // namespace sim
