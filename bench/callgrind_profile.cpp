/*
 * Turns a callgrind profile into self-instruction totals per function, in one pass over its lines.
 * The name from the last "fn=" line is carried along as the owner of the cost lines after it, and
 * a "calls=" line makes the next cost line be skipped.
 */
#include "bench/callgrind_profile.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bench {
namespace {

constexpr const char *kTriggerPrefix = "desc: Trigger: Client Request: ";

bool StartsWith(const std::string &line, const std::string &start)
{
    return line.compare(0, start.size(), start) == 0;
}

// A cost line: its position (a source line) and then the event counts; Ir is the only event.
bool IsCostLine(const std::string &line)
{
    return !line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) != 0 ||
                             line[0] == '+' || line[0] == '-' || line[0] == '*');
}

std::uint64_t InstructionsOf(const std::string &costLine)
{
    std::istringstream fields(costLine);
    std::string position;
    std::uint64_t instructions = 0;
    // The position is read as text because it may be relative or a star: "+3 12" gives 12. A line
    // without a count gives 0.
    fields >> position >> instructions;
    return instructions;
}

}  // namespace

CallgrindDump ReadCallgrindDump(const std::filesystem::path &file)
{
    std::ifstream in(file);
    if (!in) {
        throw std::runtime_error("cannot read callgrind's profile " + file.string());
    }
    CallgrindDump dump;
    std::string function;
    bool callCost = false;  // the cost line after "calls=" is the callee's, inclusive
    for (std::string line; std::getline(in, line);) {
        if (StartsWith(line, kTriggerPrefix)) {
            dump.trigger = line.substr(std::string(kTriggerPrefix).size());
        } else if (StartsWith(line, "fn=")) {
            function = line.substr(3);
        } else if (StartsWith(line, "calls=")) {
            callCost = true;
        } else if (IsCostLine(line)) {
            if (!callCost && !function.empty()) {
                // Adds rather than assigns, since a function has many cost lines and may come up
                // under several "fn=" lines.
                dump.selfInstructions[function] += InstructionsOf(line);
            }
            callCost = false;
        }
    }
    return dump;
}

}  // namespace bench
