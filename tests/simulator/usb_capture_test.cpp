// A run's USB capture as a real peer reads it: Debian's tshark, Wireshark's dissectors, decodes
// every command's CBW with its CDB and every CSW with its status, finds nothing malformed and
// nothing to warn about, and counts as many commands as the report says reached the device.
// Where it disagrees with the bus model, the model is wrong.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "simulator/exit_status.h"
#include "tests/simulator/sim_process.h"
#include "tests/support/tshark_fields.h"

namespace bulkscsi::test {
namespace {

using nlohmann::json;

std::vector<std::string> Packets(const std::string &capture, const std::string &filter,
                                 const std::vector<std::string> &fields)
{
    return bulkscsi::test::Packets(BULKSCSI_TSHARK, capture, filter, fields);
}

// The class driver's start-up has three MODE SENSE(6) the stick refuses, as the target's did;
// each fails with a stalled data stage, a failed CSW and the companion's REQUEST SENSE.
constexpr std::size_t kStartupRefusals = 3;

class UsbCapture : public ::testing::TestWithParam<const char *> {
protected:
    ScratchFolder folder;
    std::string capture = (folder / "usb.pcap").string();
    std::string jsonPath = (folder / "report.json").string();
};

TEST_P(UsbCapture, WiresharkDecodesEveryCommandAndCountsWhatTheReportCounts)
{
    SimResult result = RunSim({"--clock", "virtual", "--size", "1M", "--ops", "60", "--no-progress", "--link",
                               GetParam(), "--usb-capture", capture, "--json", jsonPath});
    ASSERT_EQ(result.exitStatus, sim::kExitClean) << result.out << result.err;
    json report = json::parse(ReadFile(jsonPath));
    const std::size_t commands = report["usb"]["commands"];
    ASSERT_GT(commands, 50u);

    std::vector<std::string> cbws = Packets(capture, "usbms.dCBWSignature == 0x43425355",
                                            {"usbms.dCBWCBLength", "scsi.spc.opcode", "scsi_sbc.opcode"});
    EXPECT_EQ(cbws.size(), commands) << "a CBW for every command that reached the device";
    for (const std::string &cbw : cbws) {
        EXPECT_NE(cbw.find("0x"), std::string::npos) << "a CBW whose CDB was not decoded: " << cbw;
    }
    std::vector<std::string> csws =
        Packets(capture, "usbms.dCSWSignature == 0x53425355", {"usbms.dCSWStatus", "scsi.request_frame"});
    ASSERT_EQ(csws.size(), commands) << "a CSW for every command";
    std::size_t failed = 0;
    for (const std::string &csw : csws) {
        EXPECT_GT(csw.size(), 5u) << "a CSW not matched to its command: " << csw;
        if (csw.substr(0, 5) == "0x00\t") {
            continue;
        }
        ++failed;
        EXPECT_EQ(csw.substr(0, 5), "0x01\t") << "status and the command it answers: " << csw;
        std::string command = "frame.number == " + csw.substr(5);
        std::vector<std::string> opcode =
            Packets(capture, command, {"scsi.spc.opcode", "scsi_sbc.opcode"});
        ASSERT_EQ(opcode.size(), 1u) << csw;
        EXPECT_NE(opcode[0].find("0x1a"), std::string::npos)
            << "only the start-up's MODE SENSE(6) fail: " << csw << ": " << opcode[0];
    }
    EXPECT_EQ(failed, kStartupRefusals);
    EXPECT_EQ(Packets(capture, "_ws.malformed || _ws.expert.severity >= warning", {"frame.number"}),
              std::vector<std::string>{});
    // The dissector knows the pipes from the enumeration's configuration descriptor.
    EXPECT_EQ(Packets(capture, "frame.number <= 10 && usb.bDescriptorType == 0x02 && usb.bInterfaceClass == 0x08",
                      {"frame.number"})
                  .size(),
              1u);
}

INSTANTIATE_TEST_SUITE_P(Speeds, UsbCapture, ::testing::Values("none", "full", "high"));

// A stall shows as the host controller reports it (-EPIPE), followed by the request that clears
// it, and the failed command's CSW and REQUEST SENSE; still nothing malformed.
TEST(UsbCaptureOfAFault, ShowsTheStallAndWhatClearsIt)
{
    ScratchFolder folder;
    std::string capture = (folder / "usb.pcap").string();
    SimResult result = RunSim({"--clock", "virtual", "--size", "1M", "--ops", "20", "--no-progress",
                               "--fault", "stall@5ms", "--usb-capture", capture});
    ASSERT_EQ(result.exitStatus, sim::kExitClean) << result.out << result.err;
    EXPECT_EQ(Packets(capture, "usb.urb_status == -32", {"frame.number"}).size(),
              kStartupRefusals + 1);
    std::vector<std::string> clears(kStartupRefusals, "129\t0");
    clears.push_back("2\t0");
    EXPECT_EQ(Packets(capture, "usb.setup.bRequest == 1 && usb.urb_type == 'S'",
                      {"usb.setup.wEndpoint", "usb.setup.wFeatureSelector"}),
              clears)
        << "CLEAR_FEATURE(ENDPOINT_HALT) to the bulk-in endpoint for each refusal at the "
           "start-up, then one to the stalled bulk-out endpoint";
    EXPECT_EQ(Packets(capture, "usbms.dCSWStatus == 1", {"frame.number"}).size(),
              kStartupRefusals + 1);
    EXPECT_EQ(Packets(capture, "scsi_sbc.opcode == 0x03", {"frame.number"}).size(),
              3 * (kStartupRefusals + 1))
        << "REQUEST SENSE: its CBW, its data and its CSW, for each failed command";
    EXPECT_EQ(Packets(capture, "_ws.malformed || _ws.expert.severity >= warning", {"frame.number"}),
              std::vector<std::string>{});
}

}  // namespace
}  // namespace bulkscsi::test
