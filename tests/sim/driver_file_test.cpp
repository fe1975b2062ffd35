// bulkscsi-sim --driver: the simulator loads and runs a driver file in place of the compiled-in
// driver, with the same report, and refuses a file it cannot run before anything is written.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "sim/exit_status.h"
#include "tests/sim/sim_process.h"

namespace bulkscsi::test {
namespace {

using nlohmann::json;

const std::string kDriverFile = BULKSCSI_DRIVER_FILE;

std::vector<std::string> VirtualRun(const std::string &jsonPath, std::vector<std::string> more)
{
    std::vector<std::string> arguments{"--clock", "virtual", "--size", "1M", "--ops", "300",
                                       "--seed", "7", "--no-progress", "--json", jsonPath};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

class SimDriverFile : public ::testing::Test {
protected:
    ScratchFolder folder;
};

#if UINTPTR_MAX == 0xFFFFFFFFu

// On the virtual clock a run is the same every time, so the file and the compiled-in driver,
// built from the same sources, must give the same report, word for word but for its name.
TEST_F(SimDriverFile, TheLoadedFileGivesTheCompiledInDriversReport)
{
    std::string fileJson = (folder / "file.json").string();
    std::string builtInJson = (folder / "built-in.json").string();
    SimResult file = RunSim(VirtualRun(fileJson, {"--driver", kDriverFile}));
    SimResult builtIn = RunSim(VirtualRun(builtInJson, {}));

    ASSERT_EQ(file.exitStatus, sim::kExitClean) << file.out << file.err;
    ASSERT_EQ(builtIn.exitStatus, sim::kExitClean) << builtIn.out << builtIn.err;
    EXPECT_NE(file.out.find("driver: " + kDriverFile), std::string::npos) << file.out;
    EXPECT_NE(builtIn.out.find("driver: compiled-in"), std::string::npos) << builtIn.out;
    json fileReport = json::parse(ReadFile(fileJson));
    json builtInReport = json::parse(ReadFile(builtInJson));
    EXPECT_EQ(fileReport["driver"], kDriverFile);
    EXPECT_GT(fileReport["data"]["blocks_compared"].get<long>(), 0) << fileReport["data"];
    fileReport.erase("driver");
    builtInReport.erase("driver");
    EXPECT_EQ(fileReport, builtInReport);
}

TEST_F(SimDriverFile, ADamagedFileIsRefusedWithTheDefectNamed)
{
    std::string damaged = (folder / "damaged.sys").string();
    std::string bytes = ReadFile(kDriverFile);
    bytes.resize(bytes.size() / 2);
    std::ofstream(damaged, std::ios::binary) << bytes;
    std::string jsonPath = (folder / "report.json").string();

    SimResult result = RunSim(VirtualRun(jsonPath, {"--driver", damaged}));
    EXPECT_EQ(result.exitStatus, sim::kExitBadArguments) << result.out << result.err;
    EXPECT_NE(result.err.find("damaged.sys"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("outside the file"), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(jsonPath)) << "nothing is written for a refused run";
}

#else

TEST_F(SimDriverFile, AHostThatIsNot32BitRefusesTheFile)
{
    std::string jsonPath = (folder / "report.json").string();
    SimResult result = RunSim(VirtualRun(jsonPath, {"--driver", kDriverFile}));
    EXPECT_EQ(result.exitStatus, sim::kExitBadArguments) << result.out << result.err;
    EXPECT_NE(result.err.find("32-bit host build"), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(jsonPath));
}

#endif

// The workload writes the medium: a medium that is the driver file would overwrite it.
TEST_F(SimDriverFile, AnImageThatIsTheDriverFileIsRefused)
{
    std::string copy = (folder / "copy.sys").string();
    std::filesystem::copy_file(kDriverFile, copy);
    auto size = std::filesystem::file_size(copy);
    SimResult result = RunSim({"--driver", copy, "--image", copy, "--no-progress"});
    EXPECT_EQ(result.exitStatus, sim::kExitBadArguments) << result.err;
    EXPECT_NE(result.err.find("name the same file"), std::string::npos) << result.err;
    EXPECT_EQ(std::filesystem::file_size(copy), size);
}

}  // namespace
}  // namespace bulkscsi::test
