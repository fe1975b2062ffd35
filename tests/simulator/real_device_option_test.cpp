// What a run against a real USB device refuses before it starts (what only the emulated device
// has, hand-driven time, a write permission with nothing to write), the message for a device
// that is not there, and --image-reference: reads checked against a copy of the medium.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <vector>

#include "simulator/exit_status.h"
#include "simulator/options.h"
#include "tests/simulator/sim_process.h"

namespace bulkscsi::test {
namespace {

// The arguments leave out the program name, which the test puts in front. The message is compared
// as a substring, so a row needs only the words that tell its conflict from the others.
struct Refusal {
    std::vector<const char *> arguments;
    const char *message;  // a part of what the simulator says
};

class RealDeviceRefusal : public ::testing::TestWithParam<Refusal> {};

// Calls the parser inside the test process, so no simulator is started and no USB device is
// needed.
TEST_P(RealDeviceRefusal, NamesTheConflict)
{
    // ParseOptions takes argc and argv as main does, so the program name has to fill the first
    // place.
    std::vector<const char *> argv{"bulkscsi-sim"};
    argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    sim::ParsedOptions parsed = sim::ParseOptions(static_cast<int>(argv.size()), argv.data());
    ASSERT_FALSE(parsed.options.has_value());
    EXPECT_EQ(parsed.exitStatus, sim::kExitBadArguments);
    EXPECT_NE(parsed.message.find(GetParam().message), std::string::npos) << parsed.message;
}

// The rows with 1:2 pair an id with one option that conflicts with it, so the message has to be
// about that option. The last row gives a write permission without any --usb-device.
INSTANTIATE_TEST_SUITE_P(
    Options, RealDeviceRefusal,
    ::testing::Values(Refusal{{"--usb-device", "zz"}, "'zz' names no USB device: give VID:PID"},
                      Refusal{{"--usb-device", "1:200"}, "names no USB device"},
                      Refusal{{"--usb-device", "1:2", "--size", "4M"}, "--size excludes --usb-device"},
                      Refusal{{"--usb-device", "1:2", "--units", "2"}, "--units excludes --usb-device"},
                      Refusal{{"--usb-device", "1:2", "--link", "full"}, "--link excludes --usb-device"},
                      Refusal{{"--usb-device", "1:2", "--removable"}, "--removable excludes --usb-device"},
                      Refusal{{"--usb-device", "1:2", "--image", "disk.img"}, "leave out --image"},
                      Refusal{{"--usb-device", "1:2", "--clock", "virtual"}, "a real device runs on the real-time clock"},
                      Refusal{{"--usb-device", "1:2", "--fault", "stall@1s"}, "needs the emulated device"},
                      Refusal{{"--usb-device", "1:2", "--fault", "eject@1s"}, "needs the emulated device"},
                      Refusal{{"--allow-writes"}, "--allow-writes applies to a real device"}));

// The counterpart of the refused faults: stall and eject need the emulated device, while hang and
// unplug are accepted together with a real one. --fault may be given more than once.
TEST(RealDeviceChoice, TakesTheBusSideFaultsAndTheWritePermission)
{
    std::vector<const char *> argv{"bulkscsi-sim", "--usb-device", "0951:1666", "--allow-writes",
                                   "--fault",      "hang@1s",      "--fault",   "unplug@2s"};
    sim::ParsedOptions parsed = sim::ParseOptions(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(parsed.options.has_value()) << parsed.message;
    ASSERT_TRUE(parsed.options->usbDevice.has_value());
    // The leading zero of 0951 has to survive parsing and printing.
    EXPECT_EQ(parsed.options->usbDevice->Text(), "0951:1666");
    EXPECT_TRUE(parsed.options->allowWrites);
}

// No device has ids 0000:0000: the run is refused before anything starts.
TEST(RealDeviceChoice, ADeviceThatIsNotThereIsRefusedByName)
{
    // The id is well formed, so this takes a run of the whole program and not just the parser. The
    // exit status is the one for bad arguments, and the message goes to the error output.
    SimResult result = RunSim({"--usb-device", "0000:0000", "--no-progress"});
    EXPECT_EQ(result.exitStatus, sim::kExitBadArguments) << result.out << result.err;
    EXPECT_NE(result.err.find("no USB mass-storage device"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("0000:0000"), std::string::npos) << result.err;
}

// Each test starts with an image and a reference of equal size, both all zeros, and then changes
// the reference alone.
class ImageReference : public ::testing::Test {
protected:
    void SetUp() override
    {
        Write(image, std::vector<char>(kBytes, 0));
        Write(reference, std::vector<char>(kBytes, 0));
    }

    static void Write(const std::string &path, const std::vector<char> &bytes)
    {
        // Opening the file truncates it, so shorter content leaves no old tail. The temporary
        // stream closes at the end of the statement, so the bytes are written out before a
        // simulator process opens the file.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    // Returns the run's report, or a null JSON value if the report can't be opened, so a test of a
    // refused run can call it without a parse error. The run's exit status and output stay in
    // last.
    nlohmann::json CheckAgainstReference()
    {
        SimResult result = RunSim({"--clock", "virtual", "--no-progress", "--image", image, "--read-only",
                                   "--image-reference", reference, "--ops", "20", "--json", report});
        last = result;
        std::ifstream file(report);
        return file ? nlohmann::json::parse(file) : nlohmann::json();
    }

    static constexpr std::size_t kBytes = 256 * 1024;
    // Declared before the paths, because members are initialized in this order and the paths are
    // built from the folder.
    ScratchFolder folder;
    std::string image = (folder / "image.img").string();
    std::string reference = (folder / "reference.img").string();
    std::string report = (folder / "report.json").string();
    SimResult last;
};

TEST_F(ImageReference, AMediumAsTheReferenceSaysPasses)
{
    nlohmann::json checked = CheckAgainstReference();
    EXPECT_EQ(last.exitStatus, sim::kExitClean) << last.out << last.err;
    // 262144 / 512 = 512 blocks, the whole medium. It is a lower bound, so blocks compared more
    // than once do no harm.
    EXPECT_GE(checked["data"]["blocks_compared"].get<std::uint64_t>(), kBytes / 512);
    EXPECT_EQ(checked["data"]["blocks_mismatched"], 0);
}

TEST_F(ImageReference, ABlockThatDiffersFromTheReferenceIsAMismatch)
{
    std::vector<char> changed(kBytes, 0);
    // Offset 100 * 512 + 7 = 51207 is the eighth byte of block 100. The image still holds zero
    // there, so this one byte makes the block differ.
    changed[100 * 512 + 7] = 1;
    Write(reference, changed);
    nlohmann::json checked = CheckAgainstReference();
    EXPECT_EQ(last.exitStatus, sim::kExitFailed) << last.out;
    EXPECT_GE(checked["data"]["blocks_mismatched"], 1);
    EXPECT_EQ(checked["data"]["first_mismatches"][0]["block"], 100) << checked["data"].dump(2);
}

// The reference may be the user's only copy of a medium: no file the run writes may be it.
TEST_F(ImageReference, AFileTheRunWritesOverItIsRefusedAndItIsKept)
{
    // Not zeros, so that a file emptied or overwritten by the run can't pass for the original.
    std::vector<char> content(kBytes, 'r');
    Write(reference, content);
    // Each option in turn names the reference's own path as its file.
    for (const char *output : {"--json", "--usb-capture", "--trace", "--image"}) {
        SCOPED_TRACE(output);
        SimResult result = RunSim({"--clock", "virtual", "--no-progress", "--ops", "5",
                                   "--image-reference", reference, output, reference});
        EXPECT_EQ(result.exitStatus, sim::kExitBadArguments) << result.out << result.err;
        EXPECT_NE(result.err.find("name the same file"), std::string::npos) << result.err;
        std::ifstream file(reference, std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::vector<char> kept((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(kept, content) << "the reference is intact";
    }
}

// Half of 262144 bytes is 131072, and the message has to give both sizes. Unlike a path conflict,
// this ends with the failed status and is reported on the standard output.
TEST_F(ImageReference, OfAnotherSizeIsRefusedByName)
{
    Write(reference, std::vector<char>(kBytes / 2, 0));
    CheckAgainstReference();
    EXPECT_EQ(last.exitStatus, sim::kExitFailed) << last.out;
    EXPECT_NE(last.out.find("has 131072 bytes, but LUN 0 has 262144"), std::string::npos) << last.out;
}

}  // namespace
}  // namespace bulkscsi::test
