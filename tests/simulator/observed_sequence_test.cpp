// What the emulated stick hears through the whole pair, as the target system's stick heard it:
// the port driver's bus scan, a disk's start-up in the observed order (the companion's REQUEST
// SENSE after each command that failed), no look at its medium once a second, since it says
// its medium is fixed, and at the end of the run, the system's shutdown, the request to write
// back its cache, twice. With the compiled-in pair and, on a 32-bit host, with the shipped
// files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "simulator/exit_status.h"
#include "tests/simulator/sim_process.h"

namespace bulkscsi::test {
namespace {

struct DriverCase {
    std::string name;
    std::vector<std::string> arguments;
};

class ObservedSequence : public ::testing::TestWithParam<DriverCase> {
protected:
    // The trace of a short run with the case's drivers.
    std::string Trace()
    {
        std::string tracePath = (folder / "trace.txt").string();
        std::vector<std::string> arguments{"--clock", "virtual", "--size", "1M", "--ops", "50",
                                           "--seed", "3", "--no-progress", "--trace", tracePath};
        arguments.insert(arguments.end(), GetParam().arguments.begin(),
                         GetParam().arguments.end());
        SimResult run = RunSim(arguments);
        EXPECT_EQ(run.exitStatus, sim::kExitClean) << run.out << run.err;
        return ReadFile(tracePath);
    }

    ScratchFolder folder;
};

// Each command unit 0's device carried out, as the trace tells it: "OPERATION [CDB] N bytes:
// status", without its duration.
std::vector<std::string> DeviceCommands(const std::string &trace)
{
    const std::string marker = "] USB lun 0 ";
    std::vector<std::string> commands;
    std::size_t start = 0;
    while (start < trace.size()) {
        std::size_t end = trace.find('\n', start);
        std::string line = trace.substr(start, end - start);
        std::size_t at = line.find(marker);
        if (at != std::string::npos) {
            std::string command = line.substr(at + marker.size());
            commands.push_back(command.substr(0, command.rfind(", ")));
        }
        start = end == std::string::npos ? trace.size() : end + 1;
    }
    return commands;
}

// The bus scan's one INQUIRY, then the class driver's start-up, then the workload's reads and
// writes: the stick reports itself not removable, so nothing asks it for its medium and
// nothing allows the medium's removal.
TEST_P(ObservedSequence, TheStickHearsTheStartUpTheTargetsClassDriverSent)
{
    std::string trace = Trace();
    std::vector<std::string> heard = DeviceCommands(trace);
    const std::string inquiry36 = "INQUIRY [12 00 00 00 24 00] 36 bytes: 0x00 good";
    const std::string capacity =
        "READ CAPACITY(10) [25 00 00 00 00 00 00 00 00 00] 8 bytes: 0x00 good";
    const std::string firstBlock = "READ(10) [28 00 00 00 00 00 00 00 01 00] 512 bytes: 0x00 good";
    const std::string refused =
        "MODE SENSE(6) [1A 00 1C 00 C0 00] 192 bytes: 0x80 invalid field in CDB (sense 05/24/00)";
    const std::string sense = "REQUEST SENSE [03 00 00 00 12 00] 18 bytes: 0x00 good";
    const std::string inquiry255 = "INQUIRY [12 00 00 00 FF 00] 255 bytes: 0x00 good";
    const std::vector<std::string> expected{
        inquiry36,  inquiry36,  capacity,   firstBlock, firstBlock, capacity, refused, sense,
        inquiry255, inquiry255, inquiry255, refused,    sense,      refused,  sense,
        "MODE SENSE(6) [1A 00 3F 00 C0 00] 192 bytes: 0x00 good"};
    ASSERT_GT(heard.size(), expected.size()) << trace;
    EXPECT_EQ(std::vector<std::string>(heard.begin(), heard.begin() + expected.size()), expected);
    for (auto line = heard.begin() + expected.size(); line != heard.end(); ++line) {
        EXPECT_TRUE(line->starts_with("READ(10)") || line->starts_with("WRITE(10)") ||
                    line->starts_with("SYNCHRONIZE CACHE(10)"))
            << "after the start-up only the workload and the shutdown: " << *line;
    }
}

TEST_P(ObservedSequence, TheStickIsAskedTwiceToWriteBackItsCacheAfterTheWorkload)
{
    std::string trace = Trace();
    std::vector<std::string> heard = DeviceCommands(trace);
    auto isFlush = [](const std::string &line) {
        return line.starts_with("SYNCHRONIZE CACHE(10)");
    };
    auto firstFlush = std::find_if(heard.begin(), heard.end(), isFlush);
    ASSERT_NE(firstFlush, heard.end()) << trace.substr(trace.size() > 3000 ? trace.size() - 3000 : 0);
    std::vector<std::string> afterWorkload(firstFlush, heard.end());
    EXPECT_EQ(afterWorkload,
              (std::vector<std::string>(
                  2, "SYNCHRONIZE CACHE(10) [35 00 00 00 00 00 00 00 00 00] 0 bytes: 0x00 good")))
        << "the two flushes are the last the device hears";
    EXPECT_TRUE(std::any_of(heard.begin(), firstFlush,
                            [](const std::string &line) { return line.starts_with("WRITE(10)"); }))
        << "the workload wrote before";
    EXPECT_NE(trace.find("SRB LUN 0 SYNCHRONIZE CACHE(10), 0 bytes: SUCCESS"), std::string::npos)
        << "the class driver hears the device's answer";
}

// Whether the class driver looks at the stick's medium once a second: only when the stick
// says its medium is removable, and then it also allows the medium's removal. The runs last
// some seconds of the 15 ms tick, so that a look once a second would come several times.
struct PollCase {
    std::string name;
    std::vector<std::string> arguments;
    bool removable;
};

class MediumPoll : public ::testing::TestWithParam<PollCase> {};

TEST_P(MediumPoll, OnlyARemovableStickIsLookedAtOnceASecond)
{
    ScratchFolder folder;
    std::string tracePath = (folder / "trace.txt").string();
    std::string jsonPath = (folder / "report.json").string();
    std::vector<std::string> arguments{"--clock", "virtual", "--tick", "15ms", "--size", "1M",
                                       "--ops", "200", "--seed", "3", "--no-progress", "--trace",
                                       tracePath, "--json", jsonPath};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    SimResult run = RunSim(arguments);
    ASSERT_EQ(run.exitStatus, sim::kExitClean) << run.out << run.err;
    std::vector<std::string> heard = DeviceCommands(ReadFile(tracePath));
    auto count = [&heard](const std::string &operation) {
        return std::count_if(heard.begin(), heard.end(), [&operation](const std::string &line) {
            return line.starts_with(operation + " [");
        });
    };
    nlohmann::json report = nlohmann::json::parse(ReadFile(jsonPath));
    ASSERT_GT(report["phases"].back()["microseconds"].get<std::uint64_t>(), 2'000'000u)
        << "the random mix lasts some seconds";
    if (GetParam().removable) {
        EXPECT_GE(count("TEST UNIT READY"), 2);
        EXPECT_EQ(count("PREVENT ALLOW MEDIUM REMOVAL"), 1);
    } else {
        EXPECT_EQ(count("TEST UNIT READY"), 0);
        EXPECT_EQ(count("PREVENT ALLOW MEDIUM REMOVAL"), 0);
    }
    EXPECT_EQ(report["units"][0]["removable"], GetParam().removable);
}

INSTANTIATE_TEST_SUITE_P(
    Sticks, MediumPoll,
    ::testing::Values(PollCase{"AsTheTargetsStick", {}, false},
                      PollCase{"Removable", {"--removable"}, true}),
    [](const auto &test) { return test.param.name; });

std::vector<DriverCase> Drivers()
{
    std::vector<DriverCase> drivers{{"CompiledIn", {}}};
#if UINTPTR_MAX == 0xFFFFFFFFu
    drivers.push_back({"ShippedFiles",
                       {"--driver", BULKSCSI_DRIVER_FILE, "--companion-driver",
                        BULKSCSI_COMPANION_FILE}});
#endif
    return drivers;
}

INSTANTIATE_TEST_SUITE_P(Drivers, ObservedSequence, ::testing::ValuesIn(Drivers()),
                         [](const auto &test) { return test.param.name; });

}  // namespace
}  // namespace bulkscsi::test
