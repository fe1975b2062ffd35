// An image file as a unit's medium: what the driver was told is written is on the file when
// the run ends, and a read-only image is checked against its own content and left as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "simulator/exit_status.h"
#include "tests/simulator/sim_process.h"
#include "tests/support/image_lock_cases.h"

namespace bulkscsi::test {
namespace {

using nlohmann::json;

constexpr std::size_t kBlock = 512;
constexpr std::size_t kImageBytes = 256 * kBlock;

class ImageFile : public ::testing::Test {
protected:
    ImageFile()
    {
        std::mt19937 random(3);
        original.resize(kImageBytes);
        std::generate(original.begin(), original.end(), [&] { return char(random()); });
        std::ofstream(imagePath, std::ios::binary).write(original.data(), original.size());
    }

    json Run(std::vector<std::string> more)
    {
        std::vector<std::string> arguments{"--clock", "virtual", "--image", imagePath,
                                           "--no-progress", "--json", jsonPath};
        arguments.insert(arguments.end(), more.begin(), more.end());
        SimResult result = RunSim(arguments);
        EXPECT_EQ(result.exitStatus, sim::kExitClean) << result.out << result.err;
        return json::parse(ReadFile(jsonPath));
    }

    ScratchFolder folder;
    std::string imagePath = (folder / "disk.img").string();
    std::string jsonPath = (folder / "report.json").string();
    std::string original;
};

TEST_F(ImageFile, TheImageHoldsThePatternTheWorkloadWrote)
{
    json report = Run({"--ops", "0"});
    EXPECT_EQ(report["units"][0]["blocks"], kImageBytes / kBlock);

    // Each block of the pattern begins with its own address.
    std::string image = ReadFile(imagePath);
    ASSERT_EQ(image.size(), kImageBytes);
    for (std::uint64_t block = 0; block < kImageBytes / kBlock; ++block) {
        std::uint64_t address = 0;
        std::memcpy(&address, image.data() + block * kBlock, sizeof address);
        ASSERT_EQ(address, block);
    }
}

TEST_F(ImageFile, AReadOnlyImageIsCheckedAgainstItselfAndLeftAsItWas)
{
    json report = Run({"--read-only", "--ops", "100"});

    EXPECT_TRUE(report["units"][0]["write_protected"].get<bool>());
    EXPECT_GE(report["data"]["blocks_compared"].get<int>(), 256);
    EXPECT_EQ(report["data"]["blocks_mismatched"], 0);
    for (const json &command : report["commands"]) {
        EXPECT_NE(command["name"], "WRITE(10)");
    }
    EXPECT_EQ(ReadFile(imagePath), original);
}

// Another run holds the image, as this test does with the lock a run takes: a writer is
// refused while anyone holds it, a reader only while someone writes it.
TEST_F(ImageFile, ARunThatWouldShareTheImageWithAWriterIsRefused)
{
    for (const ImageLockCase &c : ImageLockCases()) {
        SCOPED_TRACE(Described(c, "run"));
        std::vector<std::string> arguments{"--clock", "virtual", "--image", imagePath,
                                           "--ops", "10", "--no-progress"};
        if (c.readOnly) {
            arguments.push_back("--read-only");
        }
        SimResult result;
        {
            HeldImageLock other(imagePath, c.held);
            ASSERT_TRUE(other.Held());
            result = RunSim(arguments);
        }
        if (c.refused) {
            EXPECT_EQ(result.exitStatus, sim::kExitBadArguments) << result.out << result.err;
            EXPECT_NE(result.err.find(InUseByAnotherRun(imagePath)), std::string::npos)
                << result.err;
            EXPECT_EQ(ReadFile(imagePath), original) << "nothing was written";
        } else {
            EXPECT_EQ(result.exitStatus, sim::kExitClean) << result.out << result.err;
        }
    }
}

}  // namespace
}  // namespace bulkscsi::test
