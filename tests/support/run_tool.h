// Runs a build tool without a shell and hands back what it printed.
// Runs on: the test's thread, which waits for the tool; no IRQL: outside the kernel model.
#pragma once

#include <string>
#include <vector>

namespace driverfile {

struct ToolOutput {
    bool ran = false;  // started and exited with status 0
    std::string output;
};

// arguments[0] is the tool's path; no argument passes through a shell.
ToolOutput RunTool(const std::vector<std::string> &arguments);

}  // namespace driverfile
