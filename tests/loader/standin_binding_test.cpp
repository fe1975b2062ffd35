// The shipped driver file bound to the platform stand-in: what the stand-in lacks is refused by
// name before any of the file runs, and only the 32-bit host build takes a driver file at all.
#include "platform/loader/loaded_driver.h"
#include "tests/loader/driver_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace loadertest {
namespace {

class StandinBinding : public DriverFileTest {
protected:
    static void ExpectRefused(const std::filesystem::path &file, const std::string &words)
    {
        try {
            standin::LoadedDriver driver(file);
            ADD_FAILURE() << file << " was loaded; expected a refusal saying: " << words;
        } catch (const standin::DriverImageError &error) {
            EXPECT_NE(std::string(error.what()).find(words), std::string::npos) << error.what();
        }
    }

    // Writes to path_ a copy of the file with one imported name changed, for the loader to
    // read from disk.
    void WriteWithImportRenamed(std::string_view from, std::string_view to)
    {
        ASSERT_EQ(from.size(), to.size());
        std::vector<uint8_t> bytes = file_;
        auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
        ASSERT_NE(at, bytes.end()) << "the file does not import " << from;
        std::copy(to.begin(), to.end(), at);
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }

    void TearDown() override { std::filesystem::remove(path_); }

    std::filesystem::path path_ = std::filesystem::temp_directory_path() /
                                  ("standin-binding-" + std::to_string(::getpid()) + ".sys");
};

#if UINTPTR_MAX == 0xFFFFFFFFu

TEST_F(StandinBinding, TheShippedFileBindsToTheStandinAndEntersInsideItsImage)
{
    standin::LoadedDriver driver(BULKSCSI_DRIVER_FILE);
    EXPECT_TRUE(driver.Contains(reinterpret_cast<const void *>(driver.Entry())));
    EXPECT_FALSE(driver.Contains(reinterpret_cast<const void *>(&ExFreePool)));
}

TEST_F(StandinBinding, AnImportTheStandinLacksIsRefusedByName)
{
    ASSERT_NO_FATAL_FAILURE(WriteWithImportRenamed("KeSetEvent", "KeSetEvenZ"));
    ExpectRefused(path_, "ntoskrnl.exe!KeSetEvenZ, which the platform stand-in does not provide");
}

// A routine is the stand-in's only under the module that exports it on the platform.
TEST_F(StandinBinding, RoutinesResolveOnlyUnderTheModuleThatExportsThem)
{
    ASSERT_NO_FATAL_FAILURE(WriteWithImportRenamed("ntoskrnl.exe", "scsiport.sys"));
    ExpectRefused(path_, "scsiport.sys!KeSetEvent");
}

#else

TEST_F(StandinBinding, HostsThatAreNot32BitRefuseDriverFiles)
{
    ExpectRefused(BULKSCSI_DRIVER_FILE,
                  "bulkscsi.sys: driver files hold i386 code and run only in the 32-bit host build");
}

#endif

}  // namespace
}  // namespace loadertest
