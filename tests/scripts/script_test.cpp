// scripts/run.sh and scripts/serve.sh as a user runs them: relative paths name files in the
// caller's folder, an up-to-date build says nothing, a start the plugin refuses ends serve.sh
// with the plugin's message and a non-zero status, and a served export stops on SIGTERM.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/child_process.h"

namespace bulkscsi::test {
namespace {

std::string Script(const std::string &name)
{
    return std::string(BULKSCSI_SOURCE_FOLDER) + "/scripts/" + name;
}

class Scripts : public ::testing::Test {
protected:
    // The script run from the scratch folder, with these arguments.
    ProcessResult RunInFolder(const std::string &script, const std::vector<std::string> &arguments,
                              std::chrono::seconds limit = std::chrono::seconds(120))
    {
        std::vector<std::string> command{"sh", "-c", "cd \"$0\" && exec \"$@\"",
                                         folder.Path().string(), Script(script)};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return RunProcess(command, limit);
    }

    ScratchFolder folder;
};

TEST_F(Scripts, RunShTakesRelativePathsInTheCallersFolder)
{
    std::ofstream(folder / "disk.img", std::ios::binary) << std::string(256 * 512, '\0');
    ProcessResult result = RunInFolder(
        "run.sh", {"--image", "disk.img", "--json", "report.json", "--clock", "virtual", "--ops",
                   "10", "--no-progress"});
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_NE(ReadFile(folder / "report.json").find("\"blocks_compared\""), std::string::npos)
        << "the JSON report is not in the caller's folder";
}

TEST_F(Scripts, AnUpToDateBuildSaysNothing)
{
    // Each help names the unit's size as its program spells options.
    for (const auto &[script, option] : {std::pair{"run.sh", "--size"}, {"serve.sh", "size="}}) {
        SCOPED_TRACE(script);
        ProcessResult result = RunInFolder(script, {"--help"});
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_NE(result.out.find(option), std::string::npos) << result.out;
    }
}

// Refused in each of the plugin's steps: a parameter (config), the world's capture file (after
// nbdkit is ready to serve, when the driver boots).
TEST_F(Scripts, AStartThePluginRefusesEndsServeShWithItsMessage)
{
    struct Case {
        const char *parameter;
        const char *said;
    };
    const Case cases[] = {
        {"size=lots", "size=lots: 'lots' is no size"},
        {"usb-capture=/proc/x", "cannot write the USB capture '/proc/x'"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.parameter);
        ProcessResult result = RunInFolder("serve.sh", {test.parameter, "size=1M"},
                                           std::chrono::seconds(60));
        EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
        EXPECT_NE(result.err.find(test.said), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("Serving on"), std::string::npos) << result.out;
    }
}

TEST_F(Scripts, ServeShServesUntilSigterm)
{
    std::string out = (folder / "serve.out").string();
    std::string run =
        "\"$0\" size=1M > " + out + " & pid=$!; "
        "for i in $(seq 600); do grep -q 'Serving on' " + out + " && break; sleep 0.1; done; "
        "uri=$(sed -n 's/^Serving on \\(.*\\) (Ctrl-C stops)$/\\1/p' " + out + "); "
        "nbdinfo --size \"$uri\"; kill -TERM $pid; wait $pid; echo \"status $?\"";
    ProcessResult result = RunProcess({"sh", "-c", run, Script("serve.sh")},
                                      std::chrono::seconds(120));
    EXPECT_EQ(result.out, "1048576\nstatus 130\n") << result.err;
}

}  // namespace
}  // namespace bulkscsi::test
