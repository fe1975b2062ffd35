// The file read, as the target's file copy read a file: 64 KiB reads one after the other, each
// sent once the one before has come back and the host has done its own work (the profile's
// host time), on virtual time and the instant bus, so that a read's own time is its poll's.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "simulator/exit_status.h"
#include "tests/simulator/sim_process.h"

namespace bulkscsi::test {
namespace {

using nlohmann::json;

constexpr int kReads = 30;

struct Read {
    std::uint64_t startedAt;  // microseconds
    std::uint64_t completedAt;
    bool afterAnother;  // another SRB (the once-a-second TEST UNIT READY) came back before it
};

// The last `count` 64 KiB READ(10) SRBs of a trace: the file read's.
std::vector<Read> FileReads(const std::string &trace, std::size_t count)
{
    static const std::regex srb(
        R"(\[\s*(\d+)\.(\d{3}) ms\] SRB LUN 0 (.*), (\d+)\.(\d{3}) ms$)");
    static const std::regex read(
        R"(READ\(10\) block \d+\+128, 65536 bytes: SUCCESS, GOOD)");
    std::vector<Read> reads;
    bool another = false;
    std::istringstream lines(trace);
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        if (!std::regex_search(text, match, srb)) {
            continue;
        }
        if (!std::regex_match(match[3].str(), read)) {
            another = true;
            continue;
        }
        std::uint64_t completed = std::stoull(match[1]) * 1000 + std::stoull(match[2]);
        std::uint64_t took = std::stoull(match[4]) * 1000 + std::stoull(match[5]);
        reads.push_back({completed - took, completed, another});
        another = false;
    }
    if (reads.size() > count) {
        reads.erase(reads.begin(), reads.end() - static_cast<std::ptrdiff_t>(count));
    }
    return reads;
}

struct FileReadCase {
    const char *name;
    std::vector<std::string> arguments;
    std::uint64_t tick;  // microseconds; 0: none
    std::uint64_t readTakes;  // from a read's start to its completion, at most
    std::uint64_t leastHostTime;  // from a read's completion to the next one's start
    std::uint64_t mostHostTime;
    bool someWaitForATick;  // a host time past the next tick is seen
};

class FileRead : public ::testing::TestWithParam<FileReadCase> {
protected:
    ScratchFolder folder;
};

TEST_P(FileRead, EachReadStartsOnceTheOneBeforeHasComeBackAndTheHostHasDoneItsWork)
{
    const FileReadCase &c = GetParam();
    std::string tracePath = (folder / "trace.txt").string();
    std::string jsonPath = (folder / "report.json").string();
    std::vector<std::string> arguments{"--clock", "virtual", "--size", "4M", "--ops", "0",
                                       "--no-progress", "--file-reads", std::to_string(kReads),
                                       "--trace", tracePath, "--json", jsonPath};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    SimResult result = RunSim(arguments);
    ASSERT_EQ(result.exitStatus, sim::kExitClean) << result.out << result.err;

    json phase = json::parse(ReadFile(jsonPath))["phases"].back();
    EXPECT_EQ(phase["name"], "file read");
    EXPECT_EQ(phase["operations"], kReads);
    EXPECT_EQ(phase["bytes"], kReads * 65536);
    std::vector<Read> reads = FileReads(ReadFile(tracePath), kReads);
    ASSERT_EQ(reads.size(), std::size_t{kReads});
    bool waitedForATick = false;
    for (std::size_t index = 0; index < reads.size(); ++index) {
        SCOPED_TRACE("read " + std::to_string(index));
        EXPECT_LE(reads[index].completedAt - reads[index].startedAt, c.readTakes);
        if (c.tick != 0) {
            EXPECT_EQ(reads[index].completedAt % c.tick, 0u) << "on a tick";
        }
        if (index == 0 || reads[index].afterAnother) {
            continue;
        }
        ASSERT_GE(reads[index].startedAt, reads[index - 1].completedAt) << "one at a time";
        std::uint64_t host = reads[index].startedAt - reads[index - 1].completedAt;
        EXPECT_GE(host, c.leastHostTime);
        EXPECT_LE(host, c.mostHostTime + (c.someWaitForATick ? c.tick : 0));
        waitedForATick |= host > c.mostHostTime;
    }
    EXPECT_EQ(waitedForATick, c.someWaitForATick);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, FileRead,
    ::testing::Values(
        // The design's timing: no host time, each read its 2 ms first poll.
        FileReadCase{"Ideal", {"--profile", "ideal"}, 0, 2000, 0, 0, false},
        // The target's: 0.5 to 3.5 ms of the host's own, a third of it from the next tick on.
        FileReadCase{"NtOn15ms", {"--tick", "15ms"}, 15000, 15000, 500, 3500, true},
        FileReadCase{"NtOn1ms", {}, 1000, 2000, 500, 4500, false}),
    [](const auto &test) { return std::string(test.param.name); });

}  // namespace
}  // namespace bulkscsi::test
