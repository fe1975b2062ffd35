/*
 * Starts the simulator as a child process, with the BULKSCSI_SIM path put in front of a test's
 * arguments, and waits for its result.
 */
#include "tests/simulator/sim_process.h"

namespace bulkscsi::test {
namespace {

std::vector<std::string> SimWith(const std::vector<std::string> &arguments)
{
    std::vector<std::string> argv{BULKSCSI_SIM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

}  // namespace

SimProcess::SimProcess(const std::vector<std::string> &arguments) : ChildProcess(SimWith(arguments))
{
}

// The temporary process object lives until Wait has returned.
SimResult RunSim(const std::vector<std::string> &arguments) { return SimProcess(arguments).Wait(); }

}  // namespace bulkscsi::test
