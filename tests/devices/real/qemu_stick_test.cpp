// The companion's URBs carried to a USB device no one on this project wrote: QEMU's emulated
// USB stick (usb-storage on its xHCI controller, its medium a raw image made here) inside a
// Linux guest under QEMU's software emulation, without the kernel's usb-storage driver, reached
// by bulkscsi-sim --usb-device through libusb and usbfs (tests/devices/real/guest/init). One boot
// runs the verify workload with --allow-writes, then a read-only run (and, in the 32-bit build,
// a short run of the shipped driver file), a run ended by Ctrl-C, lists the device, and has QEMU
// pull the stick out in the middle of a last run. Afterwards the host checks
// that the image holds exactly what the write run wrote, and reads the write run's capture with
// Wireshark's dissectors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/guest_machine.h"
#include "tests/support/nbdkit_command.h"
#include "tests/support/tshark_fields.h"

namespace bulkscsi::test {
namespace {

using nlohmann::json;

constexpr std::uintmax_t kStickBytes = 4 << 20;
constexpr std::uintmax_t kResultBytes = 32 << 20;
// QEMU's usb-storage: vendor 0x46f4 (QEMU), product 0x0001.
constexpr const char *kStick = "46f4:0001";
// The write run's workload, which the host repeats against an image to know what it wrote.
const std::vector<std::string> kWriteWorkload{"--seed", "7", "--ops", "150"};

std::string Sim(const std::string &arguments)
{
    return "/sbin/bulkscsi-sim --usb-device " + std::string(kStick) + " --no-progress " + arguments;
}

std::string Joined(const std::vector<std::string> &words)
{
    std::string line;
    for (const std::string &word : words) {
        line += " " + word;
    }
    return line;
}

// One line per run the guest makes, in order.
std::vector<std::string> GuestRuns()
{
    std::vector<std::string> runs{
        Sim("--allow-writes" + Joined(kWriteWorkload) +
            " --usb-capture /out/write.pcap --json /out/write.json"),
        Sim("--seed 8 --ops 60 --json /out/read.json"),
    };
    if (std::string(BULKSCSI_GUEST_DRIVER_FILE).empty()) {
        runs.push_back("echo no driver file run: the 64-bit build cannot load bulkscsi.sys");
    } else {
        runs.push_back(Sim("--driver /bulkscsi.sys --ops 20 --json /out/driver.json"));
    }
    // Ctrl-C in the middle of a run: it ends as interrupted, and lets the interface go, which
    // the list after it shows by taking the interface to ask the capacity.
    runs.push_back(Sim("--ops 100000 --json /out/interrupted.json & sleep 4; kill -INT $!; wait $!"));
    runs.push_back("/sbin/bulkscsi-sim --usb-list > /out/list.txt");
    // Last, as the stick goes: pulled out of the machine in the middle of a run, once the run
    // says so on the second serial port. The run is long enough to outlast the 3 s before the
    // signal several times over (400 operations took under 3 s): every command after it fails.
    runs.push_back(Sim("--ops 1500 --json /out/unplugged.json & sleep 3; echo unplug > /dev/ttyS1; wait $!"));
    return runs;
}

// QEMU's machine protocol (QMP) on its socket: the greeting, then each command and its answer.
bool AskQemu(const std::string &socketPath, const std::vector<std::string> &commands)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    auto answered = [fd] {
        char byte = 0;
        while (::read(fd, &byte, 1) == 1) {
            if (byte == '\n') {
                return true;
            }
        }
        return false;
    };
    bool ok = connected && answered();
    for (const std::string &command : commands) {
        std::string line = command + "\n";
        ok = ok && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && answered();
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

// Waits for the guest's word on its second serial port, then has QEMU pull the stick out.
bool UnplugWhenAsked(const std::string &signal, const std::string &qmp, std::chrono::seconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream file(signal);
        std::string word;
        if (file >> word && word == "unplug") {
            return AskQemu(qmp, {R"({"execute": "qmp_capabilities"})",
                                 R"({"execute": "device_del", "arguments": {"id": "stick"}})"});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

class QemuStick : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        notStarted_ = MissingGuest(BULKSCSI_GUEST_IMAGE);
        if (!notStarted_.empty()) {
            return;
        }
        folder_ = new ScratchFolder;
        {
            std::ofstream file(Path("runs"));
            for (const std::string &run : GuestRuns()) {
                file << run << "\n";
            }
        }
        // The runs go to the guest in an archive on the results disk, which it writes its
        // results over.
        ProcessResult packed =
            RunProcess({"tar", "cf", Path("results.img"), "-C", folder_->Path().string(), "runs"});
        if (packed.exitStatus != 0) {
            notStarted_ = "packing the runs: " + packed.err;
            return;
        }
        for (const auto &[name, bytes] : {std::pair{"stick.img", kStickBytes}, {"results.img", kResultBytes}}) {
            { std::ofstream(Path(name), std::ios::binary | std::ios::app); }
            std::filesystem::resize_file(Path(name), bytes);
        }
        ChildProcess machine(
            {"sh", "-c",
             GuestMachine(BULKSCSI_GUEST_IMAGE) + " -m 512 -serial file:" + Quoted(Path("signal.txt")) + " -qmp unix:" +
                 Quoted(Path("qmp.sock")) + ",server=on,wait=off -device qemu-xhci,id=xhci" +
                 " -drive if=none,id=medium,format=raw,file=" + Quoted(Path("stick.img")) +
                 " -device usb-storage,bus=xhci.0,drive=medium,id=stick -drive file=" +
                 Quoted(Path("results.img")) + ",format=raw,if=virtio"});
        unplugged_ = UnplugWhenAsked(Path("signal.txt"), Path("qmp.sock"), std::chrono::seconds(600));
        console_ = machine.Wait(std::chrono::seconds(300));
        std::filesystem::create_directory(*folder_ / "results");
        RunProcess({"tar", "xf", Path("results.img"), "-C", Path("results")});
    }

    static void TearDownTestSuite()
    {
        delete folder_;
        folder_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_EQ(notStarted_, "");
        ASSERT_NE(console_.out.find("bulkscsi-guest: done"), std::string::npos)
            << "the guest's console:\n" << console_.out << console_.err;
    }

    static std::string Path(const std::string &name) { return (*folder_ / name).string(); }
    static std::string Result(const std::string &name) { return Path("results/" + name); }
    static json Report(const std::string &name)
    {
        std::ifstream file(Result(name));
        EXPECT_TRUE(file) << "the guest left no " << name << "; its console:\n" << console_.out;
        return file ? json::parse(file) : json();
    }
    static std::string ExitOf(int run)
    {
        std::smatch status;
        std::regex line("bulkscsi-guest: run " + std::to_string(run) + " exit status ([0-9]+)");
        return std::regex_search(console_.out, status, line) ? status[1].str() : "none";
    }

    static ScratchFolder *folder_;
    static std::string notStarted_;  // why the guest could not be started, or ""
    static ProcessResult console_;
    static bool unplugged_;
};

ScratchFolder *QemuStick::folder_ = nullptr;
std::string QemuStick::notStarted_;
ProcessResult QemuStick::console_;
bool QemuStick::unplugged_ = false;

// A run that passed: the verify workload moved data, every compared block matched, nothing
// failed, and the verifier found nothing.
void ExpectPassed(const json &report, const std::string &console)
{
    EXPECT_EQ(report["exit_status"], 0) << report.dump(2) << console;
    EXPECT_EQ(report["verifier_findings"], json::array()) << report.dump(2);
    EXPECT_EQ(report["data"]["blocks_mismatched"], 0) << report.dump(2);
    EXPECT_GT(report["data"]["blocks_compared"], 0) << report.dump(2);
    EXPECT_EQ(report["io_errors"], json::object()) << report.dump(2);
    ASSERT_EQ(report["units"].size(), 1u) << report.dump(2);
    // The device's own INQUIRY strings and capacity.
    EXPECT_EQ(report["units"][0]["vendor"], "QEMU") << report.dump(2);
    EXPECT_EQ(report["units"][0]["blocks"], kStickBytes / 512) << report.dump(2);
    // The link as the guest's xHCI controller runs QEMU's stick, and the stick's USB version.
    EXPECT_TRUE(std::regex_match(report["link"].get<std::string>(),
                                 std::regex("USB device [0-9]+:[0-9]+ \\(46f4:0001\\), super speed "
                                            "\\(5 Gbit/s\\), USB 3\\.0, through libusb")))
        << report["link"];
}

TEST_F(QemuStick, TheVerifyWorkloadWithWritesPasses)
{
    EXPECT_EQ(ExitOf(1), "0") << console_.out;
    json report = Report("write.json");
    ExpectPassed(report, console_.out);
    EXPECT_GT(report["usb"]["commands"], 150) << report.dump(2);
}

TEST_F(QemuStick, TheReadOnlyRunWritesNothingAndComparesEveryReadWithASecond)
{
    EXPECT_EQ(ExitOf(2), "0") << console_.out;
    json report = Report("read.json");
    ExpectPassed(report, console_.out);
    EXPECT_EQ(report["commands"].dump().find("WRITE"), std::string::npos)
        << "a read-only run sends no write: " << report["commands"].dump(2);
}

TEST_F(QemuStick, TheShippedDriverFileRunsInTheGuest)
{
    if (std::string(BULKSCSI_GUEST_DRIVER_FILE).empty()) {
        GTEST_SKIP() << "bulkscsi.sys is loaded by the 32-bit build: its preset runs this";
    }
    EXPECT_EQ(ExitOf(3), "0") << console_.out;
    json report = Report("driver.json");
    ExpectPassed(report, console_.out);
    EXPECT_EQ(report["driver"], "/bulkscsi.sys");
}

TEST_F(QemuStick, CtrlCEndsARunAsInterruptedAndLetsTheDeviceGo)
{
    EXPECT_EQ(ExitOf(4), "130") << console_.out;
    json report = Report("interrupted.json");
    EXPECT_EQ(report["interrupted"], true) << report.dump(2);
    EXPECT_EQ(report["verifier_findings"], json::array()) << report.dump(2);
    EXPECT_EQ(report["data"]["blocks_mismatched"], 0) << report.dump(2);
}

TEST_F(QemuStick, TheListNamesTheStickWithItsStringsAndCapacity)
{
    EXPECT_EQ(ExitOf(5), "0") << console_.out;
    std::ifstream file(Result("list.txt"));
    std::string list((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(list.find("(46f4:0001)"), std::string::npos) << list;
    EXPECT_NE(list.find("QEMU"), std::string::npos) << list;
    EXPECT_NE(list.find("8192 blocks of 512 bytes"), std::string::npos) << list;
}

// A stick pulled out in the middle of a run is a surprise removal: every later command fails
// and the run ends with them, nothing read is wrong, and the verifier finds nothing.
TEST_F(QemuStick, AStickPulledOutIsASurpriseRemoval)
{
    ASSERT_TRUE(unplugged_) << "QEMU did not pull the stick out";
    json report = Report("unplugged.json");
    EXPECT_EQ(report["usb"]["failed_transfers"]["device gone"], 1) << report.dump(2);
    EXPECT_EQ(report["verifier_findings"], json::array()) << report.dump(2);
    EXPECT_EQ(report["data"]["blocks_mismatched"], 0) << report.dump(2);
    EXPECT_EQ(report["hang"], nullptr) << report.dump(2);
    EXPECT_GT(report["io_errors"].size(), 0u) << "the commands after it failed: " << report.dump(2);
}

// The host repeats the write run's workload against an emulated unit of the stick's size: the
// workload depends only on its seed and the unit, so that image is what the run wrote. The
// stick's image, verified read-only against it, must match in every block.
TEST_F(QemuStick, TheStickHoldsExactlyWhatTheWriteRunWrote)
{
    std::string expected = Path("expected.img");
    std::ofstream(expected, std::ios::binary);
    std::filesystem::resize_file(expected, kStickBytes);
    std::vector<std::string> replay{BULKSCSI_SIM, "--clock", "virtual", "--no-progress", "--image", expected};
    replay.insert(replay.end(), kWriteWorkload.begin(), kWriteWorkload.end());
    ProcessResult replayed = RunProcess(replay);
    ASSERT_EQ(replayed.exitStatus, 0) << replayed.out << replayed.err;

    std::string checkReport = Path("check.json");
    ProcessResult checked = RunProcess({BULKSCSI_SIM, "--clock", "virtual", "--no-progress", "--image",
                                        Path("stick.img"), "--read-only", "--image-reference", expected,
                                        "--ops", "0", "--json", checkReport});
    ASSERT_EQ(checked.exitStatus, 0) << checked.out << checked.err;
    std::ifstream file(checkReport);
    json report = json::parse(file);
    EXPECT_EQ(report["data"]["blocks_compared"], kStickBytes / 512) << checked.out;
    EXPECT_EQ(report["data"]["blocks_mismatched"], 0) << checked.out;
}

// Wireshark decodes the real device's traffic as it decodes the emulated one's: every command
// with its CDB, every status wrapper matched to its command, nothing malformed.
TEST_F(QemuStick, WiresharkDecodesTheRealTraffic)
{
    std::string capture = Result("write.pcap");
    json report = Report("write.json");
    const std::size_t commands = report["usb"]["commands"];
    auto packets = [&](const std::string &filter, const std::vector<std::string> &fields) {
        return Packets(BULKSCSI_TSHARK, capture, filter, fields);
    };
    std::vector<std::string> cbws =
        packets("usbms.dCBWSignature == 0x43425355", {"usbms.dCBWCBLength", "scsi.spc.opcode", "scsi_sbc.opcode"});
    EXPECT_EQ(cbws.size(), commands) << "a CBW for every command that reached the device";
    for (const std::string &cbw : cbws) {
        EXPECT_NE(cbw.find("0x"), std::string::npos) << "a CBW whose CDB was not decoded: " << cbw;
    }
    std::vector<std::string> csws =
        packets("usbms.dCSWSignature == 0x53425355", {"usbms.dCSWStatus", "scsi.request_frame"});
    EXPECT_EQ(csws.size(), commands) << "a CSW for every command";
    for (const std::string &csw : csws) {
        EXPECT_GT(csw.size(), 5u) << "a CSW not matched to its command: " << csw;
    }
    // The device's MODE SENSE answer has a Flexible Disk page (05h), whose content Wireshark
    // does not decode ("Unknown Page", an Undecoded warning): the only warning allowed.
    for (const std::string &warned : packets("_ws.malformed || _ws.expert.severity >= warning",
                                             {"_ws.malformed", "_ws.expert.message"})) {
        EXPECT_EQ(warned, "\tUnknown Page");
    }
    EXPECT_EQ(packets("frame.number <= 10 && usb.bDescriptorType == 0x02 && usb.bInterfaceClass == 0x08",
                      {"frame.number"})
                  .size(),
              1u);
}

}  // namespace
}  // namespace bulkscsi::test
