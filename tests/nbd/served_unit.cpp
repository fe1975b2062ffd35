/*
 * Turns key=value pairs into a running export inside the test process. The pairs are completed
 * with test defaults and parsed, PrepareStart checks the result, and the world booted from it
 * carries the block export. A refusal at any of these steps leaves the constructor as an
 * exception, so a ServedUnit that exists is ready to read.
 */
#include "tests/nbd/served_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "nbd/startup.h"

namespace bulkscsi::test {

nbd::ExportParameters ParametersOf(const Parameters &parameters)
{
    // A real device has neither an in-memory size nor hand-driven time.
    bool real = std::any_of(parameters.begin(), parameters.end(),
                            [](const auto &given) { return given.first == "usb-device"; });
    Parameters all = real ? Parameters{} : Parameters{{"clock", "virtual"}, {"size", "1M"}};
    for (const auto &[key, value] : parameters) {
        // A default gives way to the caller's value, or Add would see the key twice: {"size",
        // "8M"} leaves clock=virtual and size=8M.
        std::erase_if(all, [&](const auto &given) { return given.first == key; });
    }
    all.insert(all.end(), parameters.begin(), parameters.end());
    nbd::ParameterList list;
    for (const auto &[key, value] : all) {
        if (auto error = list.Add(key, value)) {
            throw std::invalid_argument(*error);
        }
    }
    nbd::ParsedParameters parsed = list.Parse();
    if (!parsed.parameters) {
        throw std::invalid_argument(parsed.error);
    }
    return *parsed.parameters;
}

void PrintStop(const std::string &stopReport) { std::cerr << stopReport << "\n"; }

// The export refers to the world, so world_ is declared first: built before disk_, destroyed after
// it.
ServedUnit::ServedUnit(const Parameters &parameters)
    : world_(std::make_unique<nbd::ExportWorld>(nbd::PrepareStart(ParametersOf(parameters)),
                                                PrintStop)),
      disk_(std::make_unique<nbd::BlockExport>(*world_))
{
}

std::vector<std::uint8_t> ServedUnit::ReadAll()
{
    std::vector<std::uint8_t> bytes(disk_->Size());
    nbd::Outcome outcome = disk_->Read(bytes, 0);
    EXPECT_TRUE(outcome.Ok()) << outcome.message;
    return bytes;
}

}  // namespace bulkscsi::test
