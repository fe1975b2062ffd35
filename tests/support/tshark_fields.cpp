/*
 * Runs tshark once over a capture and waits for it, then splits its printed text into one string
 * per line.
 */
#include "tests/support/tshark_fields.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/run_tool.h"

namespace bulkscsi::test {

std::vector<std::string> Packets(const std::string &tshark, const std::string &capture,
                                 const std::string &filter, const std::vector<std::string> &fields)
{
    std::vector<std::string> arguments{tshark, "-r", capture, "-Y", filter, "-T", "fields"};
    for (const std::string &field : fields) {
        arguments.insert(arguments.end(), {"-e", field});
    }
    driverfile::ToolOutput output = driverfile::RunTool(arguments);
    // A failed run is recorded but does not stop the function, so the caller still gets whatever
    // was printed, perhaps no lines, and must check the count before indexing.
    EXPECT_TRUE(output.ran) << "tshark could not read " << capture << " with filter " << filter;
    std::vector<std::string> lines;
    std::istringstream text(output.output);
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace bulkscsi::test
