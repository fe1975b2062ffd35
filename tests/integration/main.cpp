// The integration tests' main: GoogleTest's flags, and --driver=PATH to boot a driver file
// through the stand-in's loader in place of the compiled-in driver.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string_view>

#include "standin/kernel.h"
#include "tests/integration/driver_under_test.h"

namespace bulkscsi::test {
namespace {

std::unique_ptr<standin::LoadedDriver> loadedFile;

}  // namespace

PDRIVER_INITIALIZE BootedDriverEntry() { return loadedFile ? loadedFile->Entry() : &DriverEntry; }

const standin::LoadedDriver *LoadedDriverFile() { return loadedFile.get(); }

}  // namespace bulkscsi::test

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    constexpr std::string_view kDriverFlag = "--driver=";
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (!argument.starts_with(kDriverFlag)) {
            std::cerr << "integration_tests: unknown argument '" << argument
                      << "': give GoogleTest's flags, or --driver=PATH to boot a driver file\n";
            return 2;
        }
        try {
            bulkscsi::test::loadedFile =
                std::make_unique<standin::LoadedDriver>(argument.substr(kDriverFlag.size()));
        } catch (const std::exception &error) {
            std::cerr << "integration_tests: " << error.what() << "\n";
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
