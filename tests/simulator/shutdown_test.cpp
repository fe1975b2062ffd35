// The end of a simulator run is the system's shutdown: the class driver asks the disk to write
// back its cache, and the command reaches the emulated stick through the companion driver and
// is answered by it, with the compiled-in pair and, on a 32-bit host, with the shipped files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulator/exit_status.h"
#include "tests/simulator/sim_process.h"

namespace bulkscsi::test {
namespace {

struct DriverCase {
    std::string name;
    std::vector<std::string> arguments;
};

class ShutdownFlush : public ::testing::TestWithParam<DriverCase> {
protected:
    ScratchFolder folder;
};

// The trace's lines about the device's own commands of this operation name, in order.
std::vector<std::string> DeviceLines(const std::string &trace, const std::string &operation)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < trace.size()) {
        std::size_t end = trace.find('\n', start);
        std::string line = trace.substr(start, end - start);
        if (line.find("] USB lun ") != std::string::npos &&
            line.find(" " + operation + " [") != std::string::npos) {
            lines.push_back(line);
        }
        start = end == std::string::npos ? trace.size() : end + 1;
    }
    return lines;
}

TEST_P(ShutdownFlush, TheStickIsAskedTwiceToWriteBackItsCacheAfterTheWorkload)
{
    std::string tracePath = (folder / "trace.txt").string();
    std::vector<std::string> arguments{"--clock", "virtual", "--size", "1M", "--ops", "50",
                                       "--seed", "3", "--no-progress", "--trace", tracePath};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    SimResult run = RunSim(arguments);
    ASSERT_EQ(run.exitStatus, sim::kExitClean) << run.out << run.err;

    std::string trace = ReadFile(tracePath);
    std::vector<std::string> flushes = DeviceLines(trace, "SYNCHRONIZE CACHE(10)");
    ASSERT_EQ(flushes.size(), 2u) << trace.substr(trace.size() > 3000 ? trace.size() - 3000 : 0);
    for (const std::string &flush : flushes) {
        EXPECT_NE(flush.find("lun 0 SYNCHRONIZE CACHE(10) [35 00 00 00 00 00 00 00 00 00] "
                             "0 bytes: 0x00 good"),
                  std::string::npos)
            << flush;
    }
    std::vector<std::string> writes = DeviceLines(trace, "WRITE(10)");
    ASSERT_FALSE(writes.empty());
    EXPECT_GT(trace.find(flushes.front()), trace.rfind(writes.back()))
        << "the flushes come after the workload's last write";
    EXPECT_NE(trace.find("SRB LUN 0 SYNCHRONIZE CACHE(10), 0 bytes: SUCCESS"), std::string::npos)
        << "the class driver hears the device's answer";
}

std::vector<DriverCase> Drivers()
{
    std::vector<DriverCase> drivers{{"CompiledIn", {}}};
#if UINTPTR_MAX == 0xFFFFFFFFu
    drivers.push_back({"ShippedFiles",
                       {"--driver", BULKSCSI_DRIVER_FILE, "--companion-driver",
                        BULKSCSI_COMPANION_FILE}});
#endif
    return drivers;
}

INSTANTIATE_TEST_SUITE_P(Drivers, ShutdownFlush, ::testing::ValuesIn(Drivers()),
                         [](const auto &test) { return test.param.name; });

}  // namespace
}  // namespace bulkscsi::test
