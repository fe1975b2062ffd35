// Faults at the USB level, scripted on the command line: each ends the command it hits as a
// device status code the driver maps (a hardware error), the report names what happened on the
// bus, no verified block is lost, and the run passes: the errors are the scripted fault's.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "simulator/exit_status.h"
#include "tests/simulator/sim_process.h"

namespace bulkscsi::test {
namespace {

using nlohmann::json;

// The class driver's start-up has three MODE SENSE(6) the stick refuses, as the target's did:
// each a stalled data stage and a hardware error in the SRB. The status read queued behind each
// stalled data stage ends unsent, as the pipe halted.
constexpr int kStartupRefusals = 3;

struct UsbFault {
    const char *fault;
    const char *failedTransfer;  // what the report counts as failed on the bus, if anything
    int failedTransfers;         // how many so
    int resetRecoveries;
};

class UsbFaults : public ::testing::TestWithParam<UsbFault> {
protected:
    ScratchFolder folder;
};

TEST_P(UsbFaults, EndAsAHardwareErrorTheReportNames)
{
    const UsbFault &c = GetParam();
    std::string jsonPath = (folder / "report.json").string();
    SimResult result = RunSim({"--clock", "virtual", "--size", "2M", "--ops", "100", "--no-progress",
                               "--link", "high", "--fault", std::string(c.fault) + "@10ms", "--json",
                               jsonPath});
    ASSERT_EQ(result.exitStatus, sim::kExitClean) << result.out << result.err;
    json report = json::parse(ReadFile(jsonPath));
    EXPECT_EQ(report["sense_keys"]["HARDWARE ERROR"], kStartupRefusals + 1) << result.out;
    EXPECT_EQ(report["data"]["blocks_mismatched"], 0);
    EXPECT_GT(report["data"]["blocks_compared"].get<int>(), 0) << "the run went on after the fault";
    const json &failed = report["usb"]["failed_transfers"];
    int stalls = kStartupRefusals + (std::string(c.failedTransfer) == "stall" ? 1 : 0);
    EXPECT_EQ(failed.value("stall", 0), stalls) << result.out;
    if (c.failedTransfer[0] == '\0') {
        EXPECT_EQ(failed, json({{"stall", kStartupRefusals}, {"endpoint halted", kStartupRefusals}})) << result.out;
    } else if (std::string(c.failedTransfer) != "stall") {
        EXPECT_EQ(failed.value(c.failedTransfer, 0), c.failedTransfers) << result.out;
    }
    EXPECT_EQ(report["usb"]["reset_recoveries"], c.resetRecoveries) << result.out;
    EXPECT_NE(result.out.find(std::string("fault: ") + c.fault + " at 10 ms"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UsbFaults,
    // The device that does not answer holds its CBW, and the data stage and CSW read queued
    // behind it: the companion's time-out cancels all three.
    ::testing::Values(UsbFault{"stall", "stall", 1, 0}, UsbFault{"transfer-error", "transaction error", 1, 1},
                      UsbFault{"bad-csw-signature", "", 0, 1}, UsbFault{"wrong-csw-tag", "", 0, 1},
                      UsbFault{"phase-error", "", 0, 1}, UsbFault{"no-answer", "cancelled", 3, 1}),
    [](const auto &test) {
        std::string name = test.param.fault;
        std::erase(name, '-');
        return name;
    });

// Pulled out in the random mix, once the pattern passes have read back every block: the
// workload's commands fail from then on, none of it is reported as a verifier finding, and
// nothing read back is wrong. On a timed bus the pull cuts a write's data stage short, and the
// status read queued behind it, while the removal waits for the command inside the companion:
// the platform unloads the companion once its device is deleted, so the adapter must have let
// go of the device first, or its next command calls into a driver that is gone. The shipped
// files run the same story, where that call is the target's bug check.
struct Unplug {
    const char *name;
    const char *link;
    const char *at;
    int goneTransfers;  // transfers the report counts as ended by the device going
    bool shippedFiles;  // bulkscsi.sys and bulkusb.sys loaded in place of the compiled-in drivers
};

class UsbUnplug : public ::testing::TestWithParam<Unplug> {};

TEST_P(UsbUnplug, LeavesEveryLaterCommandFailedAndNoBlockWrong)
{
    const Unplug &c = GetParam();
    ScratchFolder folder;
    std::string jsonPath = (folder / "report.json").string();
    std::vector<std::string> arguments{"--clock", "virtual", "--size", "2M", "--ops", "100",
                                       "--no-progress", "--link", c.link, "--fault",
                                       std::string("unplug@") + c.at, "--json", jsonPath};
    if (c.shippedFiles) {
        arguments.insert(arguments.end(), {"--driver", BULKSCSI_DRIVER_FILE, "--companion-driver",
                                           BULKSCSI_COMPANION_FILE});
    }
    SimResult result = RunSim(arguments);
    // The pattern passes have compared every block before the stick goes.
    ASSERT_EQ(result.exitStatus, sim::kExitClean) << result.out << result.err;
    EXPECT_EQ(result.out.find("*** STOP"), std::string::npos) << result.out;
    json report = json::parse(ReadFile(jsonPath));
    EXPECT_TRUE(report["data"]["nothing_checked"].is_null()) << report["data"];
    EXPECT_GT(report["sense_keys"]["HARDWARE ERROR"].get<int>(), 50) << result.out;
    EXPECT_EQ(report["data"]["blocks_mismatched"], 0);
    EXPECT_TRUE(report["verifier_findings"].empty()) << result.out;
    EXPECT_EQ(report["usb"]["failed_transfers"].value("device gone", 0), c.goneTransfers) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Links, UsbUnplug,
                         ::testing::Values(Unplug{"none", "none", "150ms", 0, false},
                                           Unplug{"full", "full", "3750ms", 2, false}
#if UINTPTR_MAX == 0xFFFFFFFFu
                                           ,
                                           Unplug{"fullShippedFiles", "full", "3750ms", 2, true}
#endif
                                           ),
                         [](const auto &test) { return std::string(test.param.name); });

}  // namespace
}  // namespace bulkscsi::test
