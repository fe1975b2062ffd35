// How many instructions of the driver's own code one command costs, counted by callgrind: a
// 64 KiB READ(10) through the bounce buffer and a TEST UNIT READY, each from AtapiStartIo
// through the worker to the poll's completion, on the hand-driven clock with the driver booted
// from DriverEntry. Only the driver's functions count (the stand-in's and the companion's do
// not); the bytes the port driver's register accessors copy are theirs. The READ's clearing of
// the bounce buffer before the companion fills it is work per byte of payload, counted apart.
//
// Run outside valgrind, the benchmark runs itself under callgrind (Debian's valgrind package)
// and reads the profile it dumps per command kind; the figures are deterministic.
// Runs on: the benchmark's thread, which waits for valgrind running this program again (a process
// of its own); the driver there at the levels bench/booted_driver.h gives.
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>

#include "bench/booted_driver.h"
#include "bench/callgrind_profile.h"
#include "bench/median_reporter.h"
#include "classdriver/request_slot.h"
#include "classdriver/scsi_commands.h"
#include "tests/support/child_process.h"

namespace {

constexpr ULONG kTimeoutSeconds = 10;
constexpr ULONG kReadBytes = 65536;
constexpr int kWarmUpCommands = 8;
constexpr int kCountedCommands = 64;
constexpr double kReadTarget = 500;
// The byte helper that zero-fills both the command record (the same 36 bytes for every
// command) and, for a READ, the bounce buffer's transfer range.
constexpr const char *kZeroHelper = "AtapiZeroMemory(void*, unsigned int)";

struct Command {
    const char *name;  // the dump's trigger
    classdriver::SrbShape shape;
};

// TEST UNIT READY first: its success marks the unit's medium present, which a READ needs.
const Command kCommands[] = {
    {"TEST UNIT READY",
     {SRB_FUNCTION_EXECUTE_SCSI, classdriver::TestUnitReadyCdb(), classdriver::Direction::None,
      0, 0, kTimeoutSeconds}},
    {"READ(10) 64 KiB",
     {SRB_FUNCTION_EXECUTE_SCSI,
      classdriver::ReadWrite10Cdb(SCSIOP_READ, 0, kReadBytes / 512), classdriver::Direction::In,
      kReadBytes, 0, kTimeoutSeconds}},
};

// Under callgrind: boots the driver, then runs each command kind, dumping the profile of its
// counted commands alone.
int MeasureUnderCallgrind()
{
    bench::BootedDriver driver;
    if (!driver.Booted()) {
        std::fprintf(stderr, "instruction_bench: the driver found no adapter\n");
        return 1;
    }
    classdriver::RequestSlot slot(kReadBytes);
    for (const Command &command : kCommands) {
        slot.Prepare({}, command.shape);
        for (int i = 0; i < kWarmUpCommands + kCountedCommands; ++i) {
            if (i == kWarmUpCommands) {
                CALLGRIND_ZERO_STATS;
            }
            if (driver.Run(slot.Srb()) != SRB_STATUS_SUCCESS) {
                std::fprintf(stderr, "instruction_bench: %s ended with SRB status 0x%02X\n",
                             command.name, slot.Srb().SrbStatus);
                return 1;
            }
        }
        CALLGRIND_DUMP_STATS_AT(command.name);
    }
    return 0;
}

// The driver's functions, as nm names them in its library.
std::set<std::string> DriverFunctions()
{
    auto result = bulkscsi::test::RunProcess({"nm", "-C", "--defined-only", BULKSCSI_DRIVER_LIBRARY});
    if (result.exitStatus != 0) {
        throw std::runtime_error("nm cannot list the driver's library: " + result.err);
    }
    std::set<std::string> functions;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        // "0000000000000000 T AtapiZeroMemory(void*, unsigned int)"
        if (line.size() > 19 && (line[17] == 'T' || line[17] == 't' || line[17] == 'W')) {
            functions.insert(line.substr(19));
        }
    }
    return functions;
}

struct CommandCost {
    double perCommand = 0;  // the driver's instructions, the bounce buffer's clearing not counted
    double clearing = 0;    // the bounce buffer's clearing: work per byte of payload
    std::map<std::string, double> byFunction;
};

struct Profile {
    std::optional<std::string> failure;
    std::map<std::string, CommandCost> byCommand;
};

CommandCost CostOf(const bench::CallgrindDump &dump, const std::set<std::string> &driver)
{
    CommandCost cost;
    for (const auto &[function, instructions] : dump.selfInstructions) {
        if (driver.count(function)) {
            double each = static_cast<double>(instructions) / kCountedCommands;
            cost.perCommand += each;
            cost.byFunction[function] += each;
        }
    }
    return cost;
}

// What the zero-fill helper does for a command beyond the record, which TEST UNIT READY shows
// alone, is the clearing of the bounce buffer: it goes apart, as work per byte of payload.
void SeparateClearing(CommandCost &cost, const CommandCost &recordOnly)
{
    auto zero = cost.byFunction.find(kZeroHelper);
    auto record = recordOnly.byFunction.find(kZeroHelper);
    if (zero == cost.byFunction.end() || record == recordOnly.byFunction.end()) {
        return;
    }
    cost.clearing = zero->second - record->second;
    zero->second = record->second;
    cost.perCommand -= cost.clearing;
}

Profile RunCallgrind()
{
    Profile profile;
    bulkscsi::test::ScratchFolder folder;
    std::string out = (folder / "callgrind.out").string();
    bulkscsi::test::ProcessResult result;
    try {
        result = bulkscsi::test::RunProcess(
            {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "--dump-instr=no",
             "--compress-strings=no", "--compress-pos=no",
             std::filesystem::read_symlink("/proc/self/exe").string()});
    } catch (const std::runtime_error &) {
        profile.failure = "valgrind is not installed: install Debian's valgrind package "
                          "(scripts/lib/packages.sh lists it)";
        return profile;
    }
    if (result.exitStatus != 0) {
        profile.failure = "the commands failed under callgrind: " + result.err;
        return profile;
    }
    std::set<std::string> driver = DriverFunctions();
    for (const auto &file : std::filesystem::directory_iterator(folder.Path())) {
        bench::CallgrindDump dump = bench::ReadCallgrindDump(file.path());
        if (!dump.trigger.empty()) {
            profile.byCommand[dump.trigger] = CostOf(dump, driver);
        }
    }
    for (auto &[command, cost] : profile.byCommand) {
        if (command != kCommands[0].name) {
            SeparateClearing(cost, profile.byCommand[kCommands[0].name]);
        }
    }
    return profile;
}

const Profile &TheProfile()
{
    static const Profile profile = RunCallgrind();
    return profile;
}

void Count(benchmark::State &state, const char *command, std::optional<double> target)
{
    const Profile &profile = TheProfile();
    auto found = profile.byCommand.find(command);
    for (auto _ : state) {
    }
    if (profile.failure || found == profile.byCommand.end()) {
        state.SkipWithError(profile.failure ? profile.failure->c_str() : "callgrind dumped no profile");
        return;
    }
    state.counters["instructions"] = found->second.perCommand;
    state.counters["payload_clearing"] = found->second.clearing;
    if (target) {
        state.counters["target"] = *target;
    }
}

void TestUnitReady(benchmark::State &state) { Count(state, kCommands[0].name, std::nullopt); }
void Read10Bounced64K(benchmark::State &state) { Count(state, kCommands[1].name, kReadTarget); }

BENCHMARK(TestUnitReady)->Iterations(1);
BENCHMARK(Read10Bounced64K)->Iterations(1);

// Below the table: each command's instructions by driver function.
class InstructionReporter : public bench::MedianReporter {
protected:
    void PrintRatios() override
    {
        const Profile &profile = TheProfile();
        for (const Command &command : kCommands) {
            auto found = profile.byCommand.find(command.name);
            if (found == profile.byCommand.end()) {
                continue;
            }
            const CommandCost &cost = found->second;
            std::ostream &out = GetOutputStream();
            char line[160];
            std::snprintf(line, sizeof(line), "\nThe driver's instructions per %s: %.0f",
                          command.name, cost.perCommand);
            out << line;
            if (cost.clearing > 0) {
                std::snprintf(line, sizeof(line),
                              " (besides %.0f clearing the bounce buffer for the payload, %.2f per byte)",
                              cost.clearing, cost.clearing / kReadBytes);
                out << line;
            }
            out << '\n';
            for (const auto &[function, instructions] : cost.byFunction) {
                std::snprintf(line, sizeof(line), "  %8.1f  ", instructions);
                out << line << function << '\n';
            }
        }
    }
};

}  // namespace

int main(int argc, char **argv)
{
    if (RUNNING_ON_VALGRIND) {
        return MeasureUnderCallgrind();
    }
    InstructionReporter reporter;
    return bench::RunWithMedians(argc, argv, 1, reporter);
}
