// The simulator's exit status as a script sees it: 0 for a clean run, 1 for a data mismatch
// or a hung adapter, 2 for bad arguments or an unusable image (with a message naming the
// problem, and nothing written), 3 for a run that compared no block, 130 when interrupted.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "simulator/exit_status.h"
#include "tests/simulator/sim_process.h"

namespace bulkscsi::test {
namespace {

using nlohmann::json;

const std::vector<std::string> kQuickRun{"--clock", "virtual", "--size", "1M", "--no-progress"};

std::vector<std::string> QuickRun(std::vector<std::string> more)
{
    std::vector<std::string> arguments = kQuickRun;
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

class SimExitStatus : public ::testing::Test {
protected:
    ScratchFolder folder;
    std::string jsonPath = (folder / "report.json").string();
};

// Scripts act on the numbers themselves, as --help and the README list them; the tests below
// check each status by its name.
TEST(SimExitStatusNumbers, AreTheOnesScriptsAreToldOf)
{
    EXPECT_EQ(sim::kExitClean, 0);
    EXPECT_EQ(sim::kExitFailed, 1);
    EXPECT_EQ(sim::kExitBadArguments, 2);
    EXPECT_EQ(sim::kExitNothingChecked, 3);
    EXPECT_EQ(sim::kExitInterrupted, 130);
}

// A run that compared no block has checked nothing, whatever else it found: not a pass. The
// removable medium goes before the first write, or the first write's medium error latches the
// adapter's failure state, so that every later request fails.
TEST_F(SimExitStatus, ARunThatComparedNoBlockIsNoPass)
{
    for (const char *fault : {"eject@0s", "bad-blocks=0-0"}) {
        SCOPED_TRACE(fault);
        SimResult result = RunSim(QuickRun(
            {"--ops", "20", "--removable", "--fault", fault, "--json", jsonPath}));
        EXPECT_EQ(result.exitStatus, sim::kExitNothingChecked) << result.out << result.err;
        EXPECT_NE(result.out.find("Data:          0 blocks compared"), std::string::npos)
            << result.out;
        EXPECT_NE(result.out.find("  NOTHING CHECKED: every read the workload made failed"),
                  std::string::npos)
            << result.out;
        EXPECT_NE(result.out.find("Result:        NOTHING CHECKED (exit status 3)"),
                  std::string::npos)
            << result.out;
        json report = json::parse(ReadFile(jsonPath));
        EXPECT_EQ(report["exit_status"], sim::kExitNothingChecked);
        EXPECT_NE(report["data"]["nothing_checked"].get<std::string>().find("every read"),
                  std::string::npos)
            << report["data"];
    }
}

// The version is the one the INF files give the drivers (DriverVer).
TEST_F(SimExitStatus, VersionPrintsTheVersionAndExitsZero)
{
    SimResult result = RunSim({"--version"});
    EXPECT_EQ(result.exitStatus, sim::kExitClean) << result.err;
    EXPECT_EQ(result.out, "bulkscsi-sim 1.0.0\n");
}

TEST_F(SimExitStatus, ACleanRunExitsZero)
{
    SimResult result = RunSim(QuickRun({"--ops", "200"}));
    EXPECT_EQ(result.exitStatus, sim::kExitClean) << result.out << result.err;
    EXPECT_NE(result.out.find("Result:        PASS"), std::string::npos) << result.out;
}

TEST_F(SimExitStatus, ACorruptedReadIsAMismatchAndExitsOne)
{
    SimResult result =
        RunSim(QuickRun({"--ops", "0", "--fault", "corrupt=100+1", "--json", jsonPath}));

    EXPECT_EQ(result.exitStatus, sim::kExitFailed) << result.out << result.err;
    EXPECT_NE(result.out.find("MISMATCH: LUN 0 block 100 (pattern read)"), std::string::npos)
        << result.out;
    json report = json::parse(ReadFile(jsonPath));
    EXPECT_EQ(report["data"]["blocks_mismatched"], 1);
    EXPECT_EQ(report["data"]["first_mismatches"][0]["block"], 100);
    EXPECT_EQ(report["exit_status"], sim::kExitFailed);
}

TEST_F(SimExitStatus, AHungCompanionFailsTheRunInsteadOfHangingIt)
{
    std::string tracePath = (folder / "trace.txt").string();
    SimResult result = RunSim(
        QuickRun({"--fault", "hang@10ms", "--timeout", "2", "--resets", "2", "--trace", tracePath}));

    EXPECT_EQ(result.exitStatus, sim::kExitFailed) << result.out << result.err;
    EXPECT_NE(result.out.find("held by the adapter through 2 bus resets (time-out 2 s each)"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("I/O errors:    WRITE(10): given up after bus resets 1"),
              std::string::npos)
        << result.out;
    // Each reset the request took is in the trace, once per time-out period.
    std::string trace = ReadFile(tracePath);
    std::size_t resets = 0;
    for (std::size_t at = 0; (at = trace.find("] RESET bus 0: LUN 0 WRITE(10) held past its 2 s "
                                              "time-out\n", at)) != std::string::npos;
         ++at) {
        ++resets;
    }
    EXPECT_GE(resets, 2u) << trace.substr(trace.size() > 2000 ? trace.size() - 2000 : 0);
    EXPECT_NE(result.out.find("Verifier:      no findings"), std::string::npos) << result.out;
}

// Ctrl-C's SIGINT, and SIGTERM as a service manager or `kill` sends it.
TEST_F(SimExitStatus, AnInterruptStopsTheRunReportsAndExits130)
{
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        // The real-time clock: the default run takes seconds however fast the host is. The
        // interrupt comes once the trace shows the workload under way.
        std::string tracePath = (folder / "trace.txt").string();
        std::filesystem::remove(tracePath);
        SimProcess sim({"--no-progress", "--json", jsonPath, "--trace", tracePath});
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ReadFile(tracePath).find("SRB LUN 0 WRITE(10)") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        sim.Signal(signal);
        SimResult result = sim.Wait();

        EXPECT_EQ(result.exitStatus, sim::kExitInterrupted) << result.out << result.err;
        EXPECT_NE(result.out.find("Result:        INTERRUPTED"), std::string::npos) << result.out;
        json report = json::parse(ReadFile(jsonPath));
        EXPECT_TRUE(report["interrupted"].get<bool>());
        EXPECT_TRUE(report["verifier_findings"].empty()) << report["verifier_findings"];
    }
}

// /dev/full takes every open and refuses every write with ENOSPC: a full disk. The run names
// the output and the cause, fails, and what it could write still says so.
TEST_F(SimExitStatus, AnOutputThatCannotBeWrittenFailsTheRun)
{
    const std::string tracePath = (folder / "trace.txt").string();
    struct Case {
        const char *what;
        std::vector<std::string> outputs;
        std::string failure;
    };
    const Case cases[] = {
        {"JSON report", {"--json", "/dev/full", "--trace", tracePath},
         "cannot write the JSON report to /dev/full: No space left on device"},
        {"trace", {"--trace", "/dev/full", "--json", jsonPath},
         "cannot write the trace to /dev/full: No space left on device"},
        {"USB capture", {"--usb-capture", "/dev/full"},
         "the USB capture '/dev/full' could not be written out"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimResult result = RunSim(QuickRun(c.outputs));
        EXPECT_EQ(result.exitStatus, sim::kExitFailed) << result.out << result.err;
        EXPECT_NE(result.out.find("FAILED: " + c.failure), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("Result:        FAIL (exit status 1)"), std::string::npos);
    }
    json report = json::parse(ReadFile(jsonPath));
    EXPECT_EQ(report["output_failures"],
              json::array({"cannot write the trace to /dev/full: No space left on device"}));
    EXPECT_EQ(report["exit_status"], sim::kExitFailed);
}

struct Refusal {
    const char *name;
    std::vector<std::string> arguments;
    const char *message;  // a part of what the simulator says
};

class RefusedArguments : public SimExitStatus, public ::testing::WithParamInterface<Refusal> {};

// The outputs are in the folder (the USB capture too, which the world writes from its start),
// and none of them may be made.
TEST_P(RefusedArguments, ExitTwoWithAMessageAndNothingWritten)
{
    std::vector<std::string> arguments = GetParam().arguments;
    arguments.insert(arguments.end(), {"--json", jsonPath, "--trace", (folder / "trace.txt").string(),
                                       "--usb-capture", (folder / "usb.pcap").string()});
    SimResult result = RunSim(arguments);

    EXPECT_EQ(result.exitStatus, sim::kExitBadArguments) << result.err;
    EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_TRUE(folder.Files().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, RefusedArguments,
    ::testing::Values(
        Refusal{"NoUnits", {"--units", "0"}, "--units"},
        Refusal{"FiveUnits", {"--units", "5"}, "--units"},
        Refusal{"UnknownKind", {"--kind", "tape"}, "--kind"},
        Refusal{"UnknownOption", {"--colour", "red"}, "--colour"},
        Refusal{"SizeNoWholeBlock", {"--size", "1000"}, "no whole number of 512-byte blocks"},
        Refusal{"SizeNoNumber", {"--size", "big"}, "is no size"},
        Refusal{"UnknownFault", {"--fault", "explode@1s"}, "no fault is named 'explode'"},
        Refusal{"FaultWithoutBlocks", {"--fault", "bad-blocks"}, "bad-blocks needs blocks"},
        Refusal{"FaultOnAMissingUnit", {"--fault", "eject@1s,lun=1"},
                "names a unit that does not exist"},
        Refusal{"ReadOnlyWithoutImage", {"--read-only"}, "--read-only applies to an image"},
        // Unsigned options do not wrap: -1 is no 2^64 - 1.
        Refusal{"NegativeOps", {"--ops", "-1"}, "--ops: '-1' is no whole number"},
        Refusal{"NegativeSeed", {"--seed", "-1"}, "--seed: '-1' is no whole number"},
        Refusal{"SeedBeyond64Bits", {"--seed", "18446744073709551616"},
                "'18446744073709551616' is no whole number from 0 to 18446744073709551615"},
        // No machine holds four 1 TiB units in memory.
        Refusal{"UnitsBeyondMemory", {"--size", "1T", "--units", "4"},
                "needs 4.0 TiB of memory"},
        Refusal{"FaultBlocksOutsideTheUnit", {"--size", "1M", "--fault", "bad-blocks=2040-2050"},
                "names blocks outside LUN 0, which has blocks 0 to 2047"},
        Refusal{"MissingReference", {"--image-reference", "/nonexistent/reference.img"},
                "/nonexistent/reference.img"},

        Refusal{"UnknownClock", {"--clock", "sundial"}, "--clock"},
        Refusal{"UnknownProfile", {"--profile", "vms"}, "--profile"},
        Refusal{"TickLongerThanASecond", {"--tick", "2s"}, "is no clock tick"},
        Refusal{"TickNoDuration", {"--tick", "often"}, "is no clock tick"}),
    [](const auto &test) { return std::string(test.param.name); });

// The JSON report's folder is checked before the world starts its USB capture.
TEST_F(SimExitStatus, AnOutputInAMissingFolderIsRefusedBeforeTheCaptureIsMade)
{
    SimResult result = RunSim(QuickRun({"--usb-capture", (folder / "usb.pcap").string(), "--json",
                                        (folder / "missing" / "report.json").string()}));
    EXPECT_EQ(result.exitStatus, sim::kExitBadArguments) << result.out << result.err;
    EXPECT_NE(result.err.find("report.json: the folder"), std::string::npos) << result.err;
    EXPECT_TRUE(folder.Files().empty());
}

// An output file that is the medium or the other output would be overwritten: refused.
TEST_F(SimExitStatus, OutputsThatNameTheImageOrEachOtherAreRefused)
{
    std::string image = (folder / "disk.img").string();
    std::vector<char> content(64 * 1024, 'i');
    std::ofstream(image, std::ios::binary).write(content.data(), std::streamsize(content.size()));

    SimResult overImage = RunSim({"--image", image, "--read-only", "--json", image});
    EXPECT_EQ(overImage.exitStatus, sim::kExitBadArguments) << overImage.err;
    EXPECT_NE(overImage.err.find("name the same file"), std::string::npos) << overImage.err;
    EXPECT_EQ(std::filesystem::file_size(image), content.size()) << "the image is intact";

    std::string both = (folder / "both.txt").string();
    SimResult overEachOther = RunSim(QuickRun({"--trace", both, "--json", both}));
    EXPECT_EQ(overEachOther.exitStatus, sim::kExitBadArguments) << overEachOther.err;
    EXPECT_FALSE(std::filesystem::exists(both));
}

struct UnusableImage {
    const char *name;
    std::function<std::string(const ScratchFolder &)> make;  // gives the path to pass
    const char *message;
};

class UnusableImages : public SimExitStatus, public ::testing::WithParamInterface<UnusableImage> {};

TEST_P(UnusableImages, ExitTwoNamingTheImageAndNothingWritten)
{
    std::string image = GetParam().make(folder);
    auto before = folder.Files();
    SimResult result = RunSim({"--image", image, "--json", jsonPath, "--no-progress",
                               "--usb-capture", (folder / "usb.pcap").string()});

    EXPECT_EQ(result.exitStatus, sim::kExitBadArguments) << result.err;
    EXPECT_NE(result.err.find(image), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
    EXPECT_EQ(folder.Files(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Images, UnusableImages,
    ::testing::Values(
        UnusableImage{"Missing",
                      [](const ScratchFolder &f) { return (f / "missing.img").string(); },
                      "No such file"},
        UnusableImage{"Empty",
                      [](const ScratchFolder &f) {
                          std::ofstream(f / "empty.img").flush();
                          return (f / "empty.img").string();
                      },
                      "it is empty"},
        UnusableImage{"AFolder",
                      [](const ScratchFolder &f) {
                          std::filesystem::create_directory(f / "folder.img");
                          return (f / "folder.img").string();
                      },
                      "folder.img"},
        UnusableImage{"NotWholeBlocks",
                      [](const ScratchFolder &f) {
                          std::ofstream(f / "odd.img") << std::string(1000, 'x');
                          return (f / "odd.img").string();
                      },
                      "are no whole number of 512-byte blocks, and its last 488 bytes"},
        UnusableImage{"LessThanABlock",
                      [](const ScratchFolder &f) {
                          std::ofstream(f / "short.img") << "only a few bytes";
                          return (f / "short.img").string();
                      },
                      "holds no whole 512-byte block"}),
    [](const auto &test) { return std::string(test.param.name); });

}  // namespace
}  // namespace bulkscsi::test
