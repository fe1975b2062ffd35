// bulkscsi-sim --driver and --companion-driver: the simulator loads and runs the shipped files in
// place of the compiled-in drivers, with the same report, and refuses a file it cannot run
// before anything is written.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <utility>
#include <nlohmann/json.hpp>

#include "platform/loader/pe_checksum.h"
#include "platform/loader/pe_image.h"
#include "tests/support/linker_map.h"
#include "simulator/exit_status.h"
#include "tests/simulator/sim_process.h"

namespace bulkscsi::test {
namespace {

using nlohmann::json;

const std::string kDriverFile = BULKSCSI_DRIVER_FILE;
const std::string kCompanionFile = BULKSCSI_COMPANION_FILE;

std::vector<std::string> VirtualRun(const std::string &jsonPath, std::vector<std::string> more)
{
    std::vector<std::string> arguments{"--clock", "virtual", "--size", "1M", "--ops", "300",
                                       "--seed", "7", "--no-progress", "--json", jsonPath};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

class SimDriverFile : public ::testing::Test {
protected:
    ScratchFolder folder;
};

#if UINTPTR_MAX == 0xFFFFFFFFu

// On the virtual clock a run is the same every time, so the files and the compiled-in drivers,
// built from the same sources, must give the same report, word for word but for their names:
// the adapter's file, the companion's, and both together.
TEST_F(SimDriverFile, TheLoadedFilesGiveTheCompiledInDriversReport)
{
    std::string builtInJson = (folder / "built-in.json").string();
    SimResult builtIn = RunSim(VirtualRun(builtInJson, {}));
    ASSERT_EQ(builtIn.exitStatus, sim::kExitClean) << builtIn.out << builtIn.err;
    EXPECT_NE(builtIn.out.find("driver: compiled-in"), std::string::npos) << builtIn.out;
    json builtInReport = json::parse(ReadFile(builtInJson));
    builtInReport.erase("driver");
    const struct {
        std::vector<std::string> arguments;
        std::string driver;
    } cases[] = {
        {{"--driver", kDriverFile}, kDriverFile},
        {{"--companion-driver", kCompanionFile}, "compiled-in, companion " + kCompanionFile},
        {{"--driver", kDriverFile, "--companion-driver", kCompanionFile},
         kDriverFile + ", companion " + kCompanionFile},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.driver);
        std::string fileJson = (folder / "file.json").string();
        SimResult file = RunSim(VirtualRun(fileJson, c.arguments));
        ASSERT_EQ(file.exitStatus, sim::kExitClean) << file.out << file.err;
        EXPECT_NE(file.out.find("  driver: " + c.driver + "\n"), std::string::npos) << file.out;
        json fileReport = json::parse(ReadFile(fileJson));
        EXPECT_EQ(fileReport["driver"], c.driver);
        EXPECT_GT(fileReport["data"]["blocks_compared"].get<long>(), 0) << fileReport["data"];
        fileReport.erase("driver");
        EXPECT_EQ(fileReport, builtInReport);
    }
}

// A copy of the driver file with code of the test's own at a routine's start, sealed with the
// checksum the loader checks: a file that loads, then faults or spins in that routine.
struct PatchedFile {
    std::string path;
    uint32_t rva;  // of the routine patched
};

PatchedFile PatchedDriverFile(const std::filesystem::path &path, const std::string &routine,
                              const std::vector<uint8_t> &code, const std::string &source = kDriverFile)
{
    std::string text = ReadFile(source);
    std::vector<uint8_t> bytes(text.begin(), text.end());
    pe::Image image = pe::ReadHeaders(bytes);
    std::optional<uint32_t> address =
        driverfile::SymbolAddress(ReadFile(source.substr(0, source.size() - 3) + "map"), routine);
    EXPECT_TRUE(address.has_value()) << routine << " is not in the linker's map";
    uint32_t rva = address.value_or(image.imageBase) - image.imageBase;
    for (const pe::Section &section : image.sections) {
        if (rva >= section.virtualAddress && rva - section.virtualAddress < section.rawSize) {
            std::copy(code.begin(), code.end(),
                      bytes.begin() + section.rawOffset + (rva - section.virtualAddress));
        }
    }
    uint32_t field = image.signatureOffset + pe::kChecksumOffset;
    uint32_t sum = pe::Checksum(bytes, field);
    for (int i = 0; i < 4; ++i) {
        bytes[field + i] = static_cast<uint8_t>(sum >> (8 * i));
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return {path.string(), rva};
}

std::string Hex8(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// A hostile or damaged file that passes the loader's checks: its fault, or its spin, stops the
// run with a stop report naming what happened, where in the file, and the routine the stand-in
// had called; the report so far follows, and the exit status is 1. Nothing crashes the host.
TEST_F(SimDriverFile, ADriverThatFaultsOrSpinsStopsTheRunWithAStopReport)
{
    struct Case {
        const char *what;
        const char *symbol;
        std::vector<uint8_t> code;
        uint32_t at;  // where in the code the instruction that stops lies
        std::string stop;
        const char *routine;
    };
    const Case cases[] = {
        {"reads address 0", "DriverEntry@8", {0xA1, 0x00, 0x00, 0x00, 0x00}, 0,  // mov eax, [0]
         "*** STOP: 0x0000001E KMODE_EXCEPTION_NOT_HANDLED (0xC0000005: access violation reading "
         "0x00000000, SIGSEGV)",
         "DriverEntry"},
        {"illegal instruction", "IdeInterrupt(void*)@4", {0x0F, 0x0B}, 0,  // ud2
         "*** STOP: 0x0000001E KMODE_EXCEPTION_NOT_HANDLED (0xC000001D: illegal instruction, "
         "SIGILL)",
         "HwTimer"},
        {"divides by zero", "UsbTask(void*)@4", {0x31, 0xC9, 0xF7, 0xF1}, 2,  // xor ecx, ecx; div ecx
         "*** STOP: 0x0000001E KMODE_EXCEPTION_NOT_HANDLED (0xC0000094: integer divide by zero, "
         "SIGFPE)",
         "WorkerRoutine"},
        {"spins", "DriverEntry@8", {0xEB, 0xFE}, 0,  // jmp $
         "*** STOP: 0x00000133 DPC_WATCHDOG_VIOLATION: DriverEntry ran its own code for", "DriverEntry"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PatchedFile file = PatchedDriverFile(folder / "patched.sys", c.symbol, c.code);
        auto started = std::chrono::steady_clock::now();
        SimResult result = RunSim(VirtualRun(
            (folder / "report.json").string(), {"--driver", file.path, "--driver-time-limit", "500ms"}));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(result.exitStatus, sim::kExitFailed) << result.out << result.err;
        EXPECT_NE(result.out.find(c.stop), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("*** patched.sys - the instruction at RVA " + Hex8(file.rva + c.at) + ", in " +
                                  c.routine + ", which the stand-in had called"),
                  std::string::npos)
            << result.out;
        EXPECT_NE(result.out.find("  driver: " + file.path), std::string::npos) << "the report so far";
        EXPECT_NE(result.out.find("Result:        FAIL (exit status 1)"), std::string::npos);
    }
}

// The companion's file is contained the same way, beside the adapter's: a fault in its dispatch
// routine, which the adapter's worker reached through the kernel, names the companion's file.
TEST_F(SimDriverFile, ACompanionFileThatFaultsStopsTheRunWithAStopReport)
{
    PatchedFile file = PatchedDriverFile(folder / "patched.sys",
                                         "CompanionInternalControl(_DEVICE_OBJECT*, _IRP*)@8",
                                         {0xA1, 0x00, 0x00, 0x00, 0x00}, kCompanionFile);
    SimResult result = RunSim(VirtualRun((folder / "report.json").string(),
                                         {"--driver", kDriverFile, "--companion-driver", file.path}));
    EXPECT_EQ(result.exitStatus, sim::kExitFailed) << result.out << result.err;
    EXPECT_NE(result.out.find("access violation reading 0x00000000"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("*** patched.sys - the instruction at RVA " + Hex8(file.rva) +
                              ", in a dispatch routine, which the stand-in had called"),
              std::string::npos)
        << result.out;
}

// The adapter's file loads as the companion's, but its DriverEntry does not take the stick: the
// refusal says so, and blames no failure injection, which a run never makes.
TEST_F(SimDriverFile, TheAdaptersFileAsTheCompanionsIsRefused)
{
    std::string adapter = (folder / "adapter.sys").string();
    std::filesystem::copy_file(kDriverFile, adapter);
    SimResult result = RunSim(VirtualRun((folder / "report.json").string(),
                                         {"--companion-driver", adapter}));
    EXPECT_EQ(result.exitStatus, sim::kExitBadArguments) << result.out << result.err;
    EXPECT_NE(result.err.find("the companion's DriverEntry returned 0xC00000C0"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("injected"), std::string::npos) << result.err;
}

TEST_F(SimDriverFile, ADamagedFileIsRefusedWithTheDefectNamed)
{
    std::string damaged = (folder / "damaged.sys").string();
    std::string bytes = ReadFile(kDriverFile);
    bytes.resize(bytes.size() / 2);
    std::ofstream(damaged, std::ios::binary) << bytes;
    std::string jsonPath = (folder / "report.json").string();

    for (const char *option : {"--driver", "--companion-driver"}) {
        SCOPED_TRACE(option);
        SimResult result = RunSim(VirtualRun(jsonPath, {option, damaged}));
        EXPECT_EQ(result.exitStatus, sim::kExitBadArguments) << result.out << result.err;
        EXPECT_NE(result.err.find("damaged.sys"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("outside the file"), std::string::npos) << result.err;
        EXPECT_FALSE(std::filesystem::exists(jsonPath)) << "nothing is written for a refused run";
    }
}

#else

TEST_F(SimDriverFile, AHostThatIsNot32BitRefusesTheFiles)
{
    std::string jsonPath = (folder / "report.json").string();
    for (const auto &[option, file] :
         {std::pair{"--driver", kDriverFile}, std::pair{"--companion-driver", kCompanionFile}}) {
        SCOPED_TRACE(option);
        SimResult result = RunSim(VirtualRun(jsonPath, {option, file}));
        EXPECT_EQ(result.exitStatus, sim::kExitBadArguments) << result.out << result.err;
        EXPECT_NE(result.err.find("32-bit host build"), std::string::npos) << result.err;
        EXPECT_FALSE(std::filesystem::exists(jsonPath));
    }
}

#endif

// The workload writes the medium: a medium that is the driver file would overwrite it.
TEST_F(SimDriverFile, AnImageThatIsTheDriverFileIsRefused)
{
    std::string copy = (folder / "copy.sys").string();
    std::filesystem::copy_file(kDriverFile, copy);
    auto size = std::filesystem::file_size(copy);
    SimResult result = RunSim({"--driver", copy, "--image", copy, "--no-progress"});
    EXPECT_EQ(result.exitStatus, sim::kExitBadArguments) << result.err;
    EXPECT_NE(result.err.find("name the same file"), std::string::npos) << result.err;
    EXPECT_EQ(std::filesystem::file_size(copy), size);
}

}  // namespace
}  // namespace bulkscsi::test
