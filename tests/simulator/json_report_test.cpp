// What a short run on virtual time reports, exactly: with the no-delay link every command
// takes the driver's first poll, on the first clock tick after 2000 microseconds (the design's
// 2000 microseconds without a tick), and the run is the same each time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <cstdio>
#include <regex>
#include <sstream>

#include "simulator/exit_status.h"
#include "tests/simulator/sim_process.h"

namespace bulkscsi::test {
namespace {

using nlohmann::json;

class SimReport : public ::testing::Test {
protected:
    // One 1 MiB unit: the pattern pass writes and reads it as 16 SRBs of 64 KiB each way.
    json Run(std::vector<std::string> more, int exitStatus = sim::kExitClean)
    {
        std::vector<std::string> arguments{"--clock", "virtual", "--size", "1M", "--no-progress",
                                           "--json", jsonPath};
        arguments.insert(arguments.end(), more.begin(), more.end());
        SimResult result = RunSim(arguments);
        EXPECT_EQ(result.exitStatus, exitStatus) << result.out << result.err;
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

// The unit becomes write-protected while the pattern pass writes it: the pieces written before
// still hold the pattern, and those refused before their data phase (or never sent) hold what
// they held. Every block stays checked; none is unknown.
TEST_F(SimReport, WritesRefusedBeforeTheirDataLeaveEveryBlockChecked)
{
    for (const char *when : {"0", "5ms"}) {
        SCOPED_TRACE(std::string("write-protect@") + when);
        json report = Run(
            {"--profile", "ideal", "--ops", "0", "--fault", std::string("write-protect@") + when});
        EXPECT_EQ(report["io_errors"].size(), 1u) << report["io_errors"];
        EXPECT_EQ(report["data"]["blocks_not_checked"], 0) << report["data"];
        EXPECT_EQ(report["data"]["blocks_compared"], 2048) << report["data"];
        EXPECT_EQ(report["data"]["blocks_mismatched"], 0) << report["data"];
    }
}

// The driver passes a medium error on as a status code, so its sense cannot name the block;
// the device's own sense does, and the trace and the report say what it said. With no clock
// tick, the bad block appears once the pattern write (16 commands of 2 ms from about 10 ms on)
// has passed, and the pattern read reaches it at about 56 ms. The pattern read is one request,
// which fails, so the run compares no block.
TEST_F(SimReport, ABadBlockIsReportedWithTheDevicesSenseAndItsAddress)
{
    std::string tracePath = (folder / "trace.txt").string();
    json report = Run({"--profile", "ideal", "--ops", "0", "--fault", "bad-blocks=1000-1001@36ms",
                       "--trace", tracePath},
                      sim::kExitNothingChecked);
    EXPECT_EQ(report["medium_errors"],
              json({{"LUN 0 READ(10) LBA 1000: unrecovered read error 03/11/00", 1}}));
    // The SRB's sense is the driver's MEDIUM ERROR 00/00; the device's own is seen on the bus,
    // beside its answer to the start-up's three MODE SENSE(6) for a page it does not have.
    EXPECT_EQ(report["usb"]["device_sense"],
              json({{"MEDIUM ERROR 11/00", 1}, {"ILLEGAL REQUEST 24/00", 3}}))
        << report["usb"];
    EXPECT_NE(ReadFile(tracePath).find(
                  "READ(10) [28 00 00 00 03 80 00 00 80 00] 65536 bytes: 0x01 unrecovered read "
                  "error (sense 03/11/00, LBA 1000)"),
              std::string::npos);
}

struct ProfileCase {
    const char *name;
    std::vector<std::string> arguments;
    const char *profile;
    std::uint64_t tick;        // microseconds, once the driver has found its adapter
    std::uint64_t normalTick;  // before it asked for a finer one
    std::uint64_t latency;     // of every READ(10) and WRITE(10): the first poll's
};

class ProfileReport : public SimReport, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(ProfileReport, AShortRunCountsEveryCommandItSent)
{
    const ProfileCase &c = GetParam();
    std::vector<std::string> arguments{"--ops", "0"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    json report = Run(arguments);

    EXPECT_EQ(report["profile"], c.profile);
    EXPECT_EQ(report["tick_us"], c.tick);
    EXPECT_EQ(report["normal_tick_us"], c.normalTick);
    auto commands = CommandsByName(report);
    // The disk's start-up as on the target system (no TEST UNIT READY and no medium removal:
    // the stick says its medium is fixed), the pattern passes' 1 MiB each way, and the
    // shutdown's two flushes.
    std::map<std::string, int> expected{{"INQUIRY", 4},          {"READ CAPACITY(10)", 2},
                                        {"MODE SENSE(6)", 4},    {"IO_CONTROL", 1},
                                        {"WRITE(10)", 16},       {"READ(10)", 18},
                                        {"SYNCHRONIZE CACHE(10)", 2}};
    ASSERT_EQ(commands.size(), expected.size()) << report["commands"];
    for (const auto &[name, count] : expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(commands[name]["count"], count);
    }
    EXPECT_EQ(commands["READ(10)"]["bytes"], (1 << 20) + 2 * 512) << "and the first block twice";
    EXPECT_EQ(commands["READ(10)"]["latency_us"]["p50"], c.latency);
    EXPECT_EQ(commands["WRITE(10)"]["latency_us"]["max"], c.latency);
    // The driver knows no identify request: it answers the control request invalid. The stick
    // refuses the start-up's three MODE SENSE(6) for a page it does not have.
    EXPECT_EQ(report["srb_status"],
              json({{"SUCCESS", 43}, {"ERROR+AUTOSENSE_VALID", 3}, {"INVALID_REQUEST", 1}}));
    EXPECT_EQ(report["scsi_status"], json({{"GOOD", 44}, {"CHECK CONDITION", 3}}));
    EXPECT_EQ(report["sense_keys"], json({{"HARDWARE ERROR", 3}}));
    EXPECT_EQ(report["data"]["blocks_compared"], 2048);
    EXPECT_EQ(report["data"]["blocks_mismatched"], 0);

    const json &unit = report["units"][0];
    EXPECT_EQ(unit["blocks"], 2048);
    EXPECT_EQ(unit["block_size"], 512);
    EXPECT_EQ(unit["vendor"], "BULKSCSI");
}

// One 64 KiB SRB per first poll: on the tick after it, or 2000 microseconds after StartIo
// without one (the design bound, 32.8 MB/s).
TEST_P(ProfileReport, ThePatternPassesMoveOneCommandPerFirstPoll)
{
    const ProfileCase &c = GetParam();
    std::vector<std::string> arguments{"--ops", "0"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    json report = Run(arguments);

    ASSERT_EQ(report["phases"].size(), 2u);
    for (const json &phase : report["phases"]) {
        SCOPED_TRACE(phase["name"].get<std::string>());
        EXPECT_EQ(phase["bytes"], 1 << 20);
        EXPECT_EQ(phase["microseconds"], 16 * c.latency);
        EXPECT_DOUBLE_EQ(phase["mb_per_s"].get<double>(), 65536.0 / c.latency);
    }
}

TEST_P(ProfileReport, TheHeaderNamesTheProfileAndTheTick)
{
    const ProfileCase &c = GetParam();
    std::vector<std::string> arguments{"--clock", "virtual", "--size", "1M", "--ops", "0",
                                       "--no-progress"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    SimResult result = RunSim(arguments);

    std::string header = result.out.substr(0, result.out.find('\n'));
    char tick[96];
    if (c.tick == c.normalTick) {
        std::snprintf(tick, sizeof tick, "%.3f ms clock tick", static_cast<double>(c.tick) / 1000);
    } else {
        std::snprintf(tick, sizeof tick, "%.3f ms clock tick as the driver asked; normally %.3f ms",
                      static_cast<double>(c.tick) / 1000, static_cast<double>(c.normalTick) / 1000);
    }
    std::string expected = std::string("profile ") + c.profile + " (" +
                           (c.tick == 0 ? std::string("no clock tick") : std::string(tick)) + ")";
    EXPECT_NE(header.find(expected), std::string::npos) << header;
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, ProfileReport,
    ::testing::Values(
        // The driver asks for a 1 ms tick, on which the first poll fires when it is due.
        ProfileCase{"TheTargetSystemsByDefault", {}, "nt", 1000, 15000, 2000},
        ProfileCase{"Ideal", {"--profile", "ideal"}, "ideal", 0, 0, 2000},
        ProfileCase{"ATickOfItsOwn", {"--tick", "15.625ms"}, "nt", 15625, 15625, 15625},
        ProfileCase{"NoTick", {"--tick", "none"}, "nt", 0, 0, 2000}),
    [](const auto &test) { return std::string(test.param.name); });

// The stick's own time from command block to status, as the trace gives it at the bus's packet
// times: on the high-speed bus a 64 KiB read moves in 1.23 ms plus its wrappers' slots. The nt
// profile's EHCI controller takes 250 us to see a transfer sent to an idle bus, but the data
// stage, queued behind the CBW, and the CSW read, queued behind the data stage, each follow at
// once: the latency comes before the CBW only, which the stick does not count. (With each stage
// sent once the one before had completed it took 1.740 ms; the pair on the target, 1.63 to
// 1.65 ms.)
TEST_F(SimReport, QueuedStagesLeaveTheControllersLatencyOutOfTheDevicesTime)
{
    const struct {
        const char *profile;
        const char *deviceTime;  // of every 64 KiB READ(10) of the pattern pass
    } cases[] = {{"ideal", "65536 bytes: 0x00 good, 1.240 ms"},
                 {"nt", "65536 bytes: 0x00 good, 1.240 ms"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.profile);
        std::string tracePath = (folder / "trace.txt").string();
        Run({"--profile", c.profile, "--link", "high", "--ops", "0", "--trace", tracePath});
        std::istringstream trace(ReadFile(tracePath));
        int reads = 0;
        for (std::string line; std::getline(trace, line);) {
            // The pattern read's; the start-up's two reads of the first block are 512 bytes.
            if (line.find("USB lun 0 READ(10)") != std::string::npos &&
                line.find(" 65536 bytes: ") != std::string::npos) {
                ++reads;
                EXPECT_NE(line.find(c.deviceTime), std::string::npos) << line;
            }
        }
        EXPECT_EQ(reads, 16);
    }
}

// The random mix writes as a file system does, one 4 KiB cluster at a time.
TEST_F(SimReport, TheRandomMixWritesFourKibibytesAtATime)
{
    json report = Run({"--ops", "200"});

    auto commands = CommandsByName(report);
    auto writes = commands["WRITE(10)"]["count"].get<std::uint64_t>();
    ASSERT_GT(writes, 16u + 50u) << "the mix writes about half the time";
    EXPECT_EQ(commands["WRITE(10)"]["bytes"], 16 * 65536 + (writes - 16) * 4096);
}

// On a timed link the companion's work items wait for the bus, and the worker fibers take turns
// in the same order every run too, also with a removable medium taken out and put back, which
// the class driver looks at once a second.
TEST_F(SimReport, VirtualTimeGivesTheSameRunEveryTime)
{
    for (std::string link : {"none", "full"}) {
        SCOPED_TRACE("--link " + link);
        std::vector<std::string> mix{"--ops",  "300",         "--seed",  "7",
                                     "--fault", "eject@100ms", "--fault", "load@200ms",
                                     "--link",  link,          "--removable"};
        json first = Run(mix);
        json second = Run(mix);
        EXPECT_EQ(first, second);
        EXPECT_GT(first["io_errors"].size(), 0u) << "the eject should have failed some commands";

        mix[3] = "8";
        EXPECT_NE(Run(mix)["data"], first["data"]);
    }
}

// With --trace-port each miniport routine the port driver calls is a line of its own: on the
// design's timing every command's poll comes 2 ms after its StartIo and finds it done.
TEST_F(SimReport, WithTracePortEachStartIoAndPollIsALineOfItsOwn)
{
    std::string tracePath = (folder / "trace.txt").string();
    json report = Run({"--profile", "ideal", "--ops", "0", "--trace", tracePath, "--trace-port"});

    std::istringstream trace(ReadFile(tracePath));
    std::regex routine(R"(^\[ *([0-9]+)\.([0-9]{3}) ms\] PORT (Hw[A-Za-z]+)$)");
    std::map<std::string, int> routines;
    std::uint64_t startedAt = 0;
    for (std::string line; std::getline(trace, line);) {
        std::smatch match;
        if (!std::regex_search(line, match, routine)) {
            EXPECT_EQ(line.find("] PORT "), std::string::npos) << line;
            continue;
        }
        std::uint64_t at = std::stoull(match[1]) * 1000 + std::stoull(match[2]);
        ++routines[match[3]];
        if (match[3] == "HwStartIo") {
            startedAt = at;
        } else if (match[3] == "HwTimer") {
            EXPECT_EQ(at - startedAt, 2000u) << line;
        }
    }
    // Every SRB the class driver got back went through StartIo (the bus scan's come before the
    // trace), and each was polled once but the miniport control request, answered at once.
    int srbs = 0;
    for (const json &command : report["commands"]) {
        srbs += command["count"].get<int>();
    }
    int controls = CommandsByName(report)["IO_CONTROL"]["count"].get<int>();
    EXPECT_EQ(routines,
              (std::map<std::string, int>{{"HwStartIo", srbs}, {"HwTimer", srbs - controls}}));
}

// With --trace-usb each command's CBW is a URB line of its own too.
TEST_F(SimReport, TheTraceHasALinePerSrbPerDeviceCommandAndPerTransfer)
{
    std::string tracePath = (folder / "trace.txt").string();
    json report = Run({"--ops", "50", "--trace", tracePath, "--trace-usb"});

    std::istringstream trace(ReadFile(tracePath));
    std::map<std::string, int> srbLines;
    std::map<std::string, int> commandRequests;
    std::regex srb(R"(^\[ *[0-9.]+ ms\] SRB LUN 0 ([A-Z_() 0-9]+?)(,| block))");
    std::regex request(R"(^\[ *[0-9.]+ ms\] USB lun 0 ([A-Z() 0-9]+?) \[)");
    int commandLines = 0;
    int cbwLines = 0;
    for (std::string line; std::getline(trace, line);) {
        std::smatch match;
        if (std::regex_search(line, match, srb)) {
            ++srbLines[match[1]];
        } else if (std::regex_search(line, match, request)) {
            ++commandRequests[match[1]];
            ++commandLines;
        } else {
            cbwLines += line.find("] URB bulk out 0x02, 31 of 31 bytes: success") != std::string::npos;
            EXPECT_EQ(line.find("] PORT "), std::string::npos) << "only with --trace-port";
        }
    }
    EXPECT_EQ(commandLines, report["usb"]["commands"].get<int>());
    EXPECT_EQ(cbwLines, commandLines);
    for (const json &command : report["commands"]) {
        std::string name = command["name"];
        SCOPED_TRACE(name);
        EXPECT_EQ(srbLines[name], command["count"]);
        // Every SCSI command went to the device; INQUIRY also once more for the port driver's
        // bus scan. The driver answers the control request itself.
        int toDevice = name == "IO_CONTROL" ? 0 : command["count"].get<int>();
        EXPECT_EQ(commandRequests[name], toDevice + (name == "INQUIRY" ? 1 : 0));
    }
}

}  // namespace
}  // namespace bulkscsi::test
