// bulkscsi-sim run as a separate process, as a user runs it.
// Runs on: the test's thread, which waits for the simulator (a process of its own); no IRQL:
// outside the kernel model.
#pragma once

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace bulkscsi::test {

using SimResult = ProcessResult;

class SimProcess : public ChildProcess {
public:
    // Starts the simulator with these arguments.
    explicit SimProcess(const std::vector<std::string> &arguments);
};

// Starts, waits, and reads what it printed.
SimResult RunSim(const std::vector<std::string> &arguments);

}  // namespace bulkscsi::test
