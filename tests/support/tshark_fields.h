// A capture as Wireshark's own dissectors read it, through tshark.
// Runs on: the test's thread, which waits for tshark; no IRQL: outside the kernel model.
#pragma once

#include <string>
#include <vector>

namespace bulkscsi::test {

// The capture's packets that pass the display filter, one line of tab-separated fields each.
std::vector<std::string> Packets(const std::string &tshark, const std::string &capture,
                                 const std::string &filter, const std::vector<std::string> &fields);

}  // namespace bulkscsi::test
