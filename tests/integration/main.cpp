// The integration tests' main: GoogleTest's flags, --driver=PATH to boot a driver file through
// the stand-in's loader in place of the compiled-in driver, and --companion-driver=PATH to load
// one in place of the compiled-in companion USB bulk driver.
// Runs on: the test program's main thread, which maps the driver files before any test runs; no
// IRQL: the loader runs no driver code.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string_view>

#include "companion/entry.h"
#include "standin/kernel.h"
#include "tests/integration/driver_under_test.h"

namespace bulkscsi::test {
namespace {

std::unique_ptr<standin::LoadedDriver> loadedFile;
std::unique_ptr<standin::LoadedDriver> loadedCompanion;

}  // namespace

PDRIVER_INITIALIZE BootedDriverEntry() { return loadedFile ? loadedFile->Entry() : &DriverEntry; }

PDRIVER_INITIALIZE BootedCompanionEntry()
{
    return loadedCompanion ? loadedCompanion->Entry() : &UsbCompanionDriverEntry;
}

const standin::LoadedDriver *LoadedDriverFile() { return loadedFile.get(); }

}  // namespace bulkscsi::test

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    constexpr std::string_view kDriverFlag = "--driver=";
    constexpr std::string_view kCompanionFlag = "--companion-driver=";
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        const bool adapter = argument.starts_with(kDriverFlag);
        if (!adapter && !argument.starts_with(kCompanionFlag)) {
            std::cerr << "integration_tests: unknown argument '" << argument
                      << "': give GoogleTest's flags, --driver=PATH to boot a driver file, or "
                         "--companion-driver=PATH to load a companion driver file\n";
            return 2;
        }
        try {
            auto &loaded = adapter ? bulkscsi::test::loadedFile : bulkscsi::test::loadedCompanion;
            loaded = std::make_unique<standin::LoadedDriver>(
                argument.substr((adapter ? kDriverFlag : kCompanionFlag).size()));
        } catch (const std::exception &error) {
            std::cerr << "integration_tests: " << error.what() << "\n";
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
