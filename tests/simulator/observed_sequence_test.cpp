// What the emulated stick hears from the class driver through the whole pair, as the target
// system's stick heard it: a disk's start-up in the observed order (the companion's REQUEST
// SENSE after each command that failed), and at the end of the run, the system's shutdown, the
// request to write back its cache, twice. With the compiled-in pair and, on a 32-bit host,
// with the shipped files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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

TEST_P(ObservedSequence, TheStickHearsTheStartUpTheTargetsClassDriverSent)
{
    std::string trace = Trace();
    std::vector<std::string> heard = DeviceCommands(trace);
    auto firstCapacity = std::find_if(heard.begin(), heard.end(), [](const std::string &line) {
        return line.starts_with("READ CAPACITY(10)");
    });
    ASSERT_NE(firstCapacity, heard.end()) << trace;
    ASSERT_NE(firstCapacity, heard.begin());
    const std::string inquiry36 = "INQUIRY [12 00 00 00 24 00] 36 bytes: 0x00 good";
    const std::string capacity =
        "READ CAPACITY(10) [25 00 00 00 00 00 00 00 00 00] 8 bytes: 0x00 good";
    const std::string firstBlock = "READ(10) [28 00 00 00 00 00 00 00 01 00] 512 bytes: 0x00 good";
    const std::string refused =
        "MODE SENSE(6) [1A 00 1C 00 C0 00] 192 bytes: 0x80 invalid field in CDB (sense 05/24/00)";
    const std::string sense = "REQUEST SENSE [03 00 00 00 12 00] 18 bytes: 0x00 good";
    const std::string inquiry255 = "INQUIRY [12 00 00 00 FF 00] 255 bytes: 0x00 good";
    const std::vector<std::string> expected{
        inquiry36,  capacity,   firstBlock, firstBlock, capacity, refused, sense,
        inquiry255, inquiry255, inquiry255, refused,    sense,    refused, sense,
        "MODE SENSE(6) [1A 00 3F 00 C0 00] 192 bytes: 0x00 good"};
    std::vector<std::string> started(firstCapacity - 1, heard.end());
    ASSERT_GE(started.size(), expected.size()) << trace;
    started.resize(expected.size());
    EXPECT_EQ(started, expected);
    for (auto line = heard.begin(); line != firstCapacity - 1; ++line) {
        EXPECT_EQ(*line, inquiry36) << "only the bus scan's INQUIRY comes before";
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
