// What a short run on virtual time reports, exactly: with the no-delay link every command
// takes the driver's first poll interval, 2000 microseconds, and the run is the same each time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "sim/exit_status.h"
#include "tests/sim/sim_process.h"

namespace bulkscsi::test {
namespace {

using nlohmann::json;

class SimReport : public ::testing::Test {
protected:
    // One 1 MiB unit: the pattern pass writes and reads it as 16 SRBs of 64 KiB each way.
    json Run(std::vector<std::string> more)
    {
        std::vector<std::string> arguments{"--clock", "virtual", "--size", "1M", "--no-progress",
                                           "--json", jsonPath};
        arguments.insert(arguments.end(), more.begin(), more.end());
        SimResult result = RunSim(arguments);
        EXPECT_EQ(result.exitStatus, sim::kExitClean) << result.out << result.err;
        return json::parse(ReadFile(jsonPath));
    }

    std::map<std::string, json> CommandsByName(const json &report)
    {
        std::map<std::string, json> commands;
        for (const json &command : report["commands"]) {
            commands[command["name"]] = command;
        }
        return commands;
    }

    ScratchFolder folder;
    std::string jsonPath = (folder / "report.json").string();
};

TEST_F(SimReport, AShortRunCountsEveryCommandItSent)
{
    json report = Run({"--ops", "0"});

    auto commands = CommandsByName(report);
    std::map<std::string, int> expected{{"INQUIRY", 1},          {"TEST UNIT READY", 1},
                                        {"READ CAPACITY(10)", 1}, {"MODE SENSE(6)", 1},
                                        {"WRITE(10)", 16},        {"READ(10)", 16}};
    ASSERT_EQ(commands.size(), expected.size()) << report["commands"];
    for (const auto &[name, count] : expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(commands[name]["count"], count);
    }
    EXPECT_EQ(commands["READ(10)"]["bytes"], 1 << 20);
    EXPECT_EQ(commands["READ(10)"]["latency_us"]["p50"], 2000);
    EXPECT_EQ(commands["WRITE(10)"]["latency_us"]["max"], 2000);
    EXPECT_EQ(report["srb_status"], json({{"SUCCESS", 36}}));
    EXPECT_EQ(report["scsi_status"], json({{"GOOD", 36}}));
    EXPECT_TRUE(report["sense_keys"].empty());
    EXPECT_EQ(report["data"]["blocks_compared"], 2048);
    EXPECT_EQ(report["data"]["blocks_mismatched"], 0);

    const json &unit = report["units"][0];
    EXPECT_EQ(unit["blocks"], 2048);
    EXPECT_EQ(unit["block_size"], 512);
    EXPECT_EQ(unit["vendor"], "BULKSCSI");
}

TEST_F(SimReport, ThroughputMeetsTheDesignBoundOnVirtualTime)
{
    json report = Run({"--ops", "0"});

    ASSERT_EQ(report["phases"].size(), 2u);
    for (const json &phase : report["phases"]) {
        SCOPED_TRACE(phase["name"].get<std::string>());
        EXPECT_EQ(phase["bytes"], 1 << 20);
        EXPECT_EQ(phase["microseconds"], 16 * 2000);
        EXPECT_DOUBLE_EQ(phase["mb_per_s"].get<double>(), 65536.0 / 2000.0);
    }
}

TEST_F(SimReport, VirtualTimeGivesTheSameRunEveryTime)
{
    std::vector<std::string> mix{"--ops", "300", "--seed", "7", "--fault", "eject@100ms",
                                 "--fault", "load@200ms"};
    json first = Run(mix);
    json second = Run(mix);
    EXPECT_EQ(first, second);
    EXPECT_GT(first["io_errors"].size(), 0u) << "the eject should have failed some commands";

    mix[3] = "8";
    EXPECT_NE(Run(mix)["data"], first["data"]);
}

TEST_F(SimReport, TheTraceHasALinePerSrbAndPerCompanionRequest)
{
    std::string tracePath = (folder / "trace.txt").string();
    json report = Run({"--ops", "50", "--trace", tracePath});

    std::istringstream trace(ReadFile(tracePath));
    std::map<std::string, int> srbLines;
    std::map<std::string, int> commandRequests;
    std::regex srb(R"(^\[ *[0-9.]+ ms\] SRB LUN 0 ([A-Z() 0-9]+?)(,| block))");
    std::regex request(R"(^\[ *[0-9.]+ ms\] USB lun 0 ([A-Z() 0-9]+?) \[)");
    bool probe = false;
    for (std::string line; std::getline(trace, line);) {
        std::smatch match;
        if (std::regex_search(line, match, srb)) {
            ++srbLines[match[1]];
        } else if (std::regex_search(line, match, request)) {
            ++commandRequests[match[1]];
        } else {
            probe = probe || line.find("USB probe: accepted") != std::string::npos;
        }
    }
    EXPECT_TRUE(probe);
    for (const json &command : report["commands"]) {
        std::string name = command["name"];
        SCOPED_TRACE(name);
        EXPECT_EQ(srbLines[name], command["count"]);
        // Every SRB went to the device; INQUIRY also once more for the port driver's bus scan.
        EXPECT_EQ(commandRequests[name], command["count"].get<int>() + (name == "INQUIRY"));
    }
}

}  // namespace
}  // namespace bulkscsi::test
