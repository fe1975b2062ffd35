// Real NBD clients through the plugin: nbdinfo sees the size and block sizes configured,
// nbdcopy moves 64 MiB in and out unchanged over one connection and over four, and an
// odd-sized file too, mkntfs makes a volume through nbdfuse, qemu-img finds
// the export equal to its source, qemu-io's unaligned patterns land where they were written,
// a failing device gives the client an error, and a start that cannot serve is refused.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <cstring>
#include <random>

#include "tests/support/nbdkit_command.h"

namespace bulkscsi::test {
namespace {

using nlohmann::json;

// Fills the file with bytes fixed by the seed and returns them, so a test can compare against them
// without rereading the file. Only whole 8-byte words are random: with 100 bytes the loop fills 0
// to 95 and the last 4 stay zero.
std::string RandomFile(const std::filesystem::path &path, std::size_t bytes, unsigned seed)
{
    std::string data(bytes, '\0');
    std::mt19937_64 random(seed);
    for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
        std::uint64_t word = random();
        std::memcpy(data.data() + i, &word, 8);
    }
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a client process opens it.
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(bytes));
    return data;
}

// "" when equal, else where the first difference is.
std::string Difference(const std::string &expected, const std::string &actual)
{
    // This must come first: std::mismatch below walks `actual` for as long as `expected` lasts and
    // would read past the end of a shorter one.
    if (expected.size() != actual.size()) {
        return "sizes differ: " + std::to_string(expected.size()) + " and " +
               std::to_string(actual.size());
    }
    auto [at, _] = std::mismatch(expected.begin(), expected.end(), actual.begin());
    return at == expected.end() ? "" : "first difference at byte " +
                                           std::to_string(at - expected.begin());
}

// gtest builds a new fixture for each test, so `folder` is made anew every time and outlives the
// clients that the test body starts.
class RealClient : public ::testing::Test {
protected:
    std::string Path(const std::string &name) const { return (folder / name).string(); }

    ScratchFolder folder;
};

TEST_F(RealClient, NbdinfoSeesTheSizeAndBlockSizesConfigured)
{
    RandomFile(Path("three.img"), 3 << 20, 1);
    struct Case {
        std::vector<std::string> parameters;
        std::uint64_t size;
        std::uint32_t preferred;  // the unit's block: a smaller request is read-modify-write
        bool readOnly;
    };
    const Case cases[] = {
        {{"size=8M"}, 8 << 20, 512, false},
        {{"kind=cdrom", "size=8M"}, 8 << 20, 2048, true},
        {{"image=" + Path("three.img")}, 3 << 20, 512, false},
        {{"units=2", "lun=1", "size=2M"}, 2 << 20, 512, false},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.parameters.front());
        ProcessResult result = Serve({{}, test.parameters, "nbdinfo --json \"$uri\""});
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        json info = json::parse(result.out)["exports"][0];
        EXPECT_EQ(info["export-size"], test.size);
        // The export takes a request of any size and alignment.
        EXPECT_EQ(info["block_size_minimum"], 1);
        EXPECT_EQ(info["block_size_preferred"], test.preferred);
        EXPECT_EQ(info["block_size_maximum"], 65536);
        EXPECT_EQ(info["is_read_only"], test.readOnly);
    }
}

// The test parameter is the number of connections nbdcopy is told to open.
class Nbdcopy : public RealClient, public ::testing::WithParamInterface<int> {};

TEST_P(Nbdcopy, SixtyFourMebibytesGoInAndComeBackUnchanged)
{
    std::string source = RandomFile(Path("source.img"), 64 << 20, 2);
    std::string connections = "--connections=" + std::to_string(GetParam());
    // Both copies run under one nbdkit, so the second reads what the first wrote. With && a failed
    // write ends the run with its own exit status instead of showing up later as a difference.
    std::string run = "nbdcopy " + connections + " " + Quoted(Path("source.img")) +
                      " \"$uri\" && nbdcopy " + connections + " \"$uri\" " +
                      Quoted(Path("back.img"));
    // The ideal profile moves the 128 MiB in seconds; the target system's 15 ms tick would
    // take half a minute, and the bytes are the same.
    ProcessResult result = Serve({{}, {"size=64M", "profile=ideal"}, run});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(Difference(source, ReadFile(Path("back.img"))), "");
}

INSTANTIATE_TEST_SUITE_P(Connections, Nbdcopy, ::testing::Values(1, 4));

// libnbd refuses on the client side a request that is not a multiple of the minimum block
// size the export advertises: these clients' requests are not.
TEST_F(RealClient, AnOddSizedFileGoesInAndComesBackUnchanged)
{
    std::string source = RandomFile(Path("odd.img"), 1'000'000, 7);
    std::string run = "nbdcopy " + Quoted(Path("odd.img")) + " \"$uri\" && nbdcopy \"$uri\" " +
                      Quoted(Path("back.img"));
    ProcessResult result = Serve({{}, {"size=1M"}, run});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(Difference(source, ReadFile(Path("back.img")).substr(0, source.size())), "");
}

// mkntfs writes the volume through nbdfuse's file, whose requests follow mkntfs's own writes;
// ntfslabel then reads the new volume back through the export.
TEST_F(RealClient, MkntfsThroughNbdfuseMakesAVolume)
{
    std::filesystem::create_directory(Path("mount"));
    std::string mount = Quoted(Path("mount"));
    std::string pidFile = Quoted(Path("nbdfuse.pid"));
    std::string run =
        "nbdfuse -P " + pidFile + " " + mount + " \"$uri\" & "
        "for i in $(seq 100); do [ -s " + pidFile + " ] && break; sleep 0.1; done; "
        "mkntfs -F -Q -q -L bulkscsi " + mount + "/nbd && ntfslabel " + mount + "/nbd; "
        "status=$?; fusermount3 -u " + mount + "; wait; exit $status";
    ProcessResult result = Serve({{}, {"size=16M", "profile=ideal"}, run});
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("bulkscsi"), std::string::npos) << result.out << result.err;
}

TEST_F(RealClient, QemuImgFindsTheExportEqualToItsSource)
{
    RandomFile(Path("source.img"), 16 << 20, 3);
    std::string source = Quoted(Path("source.img"));
    // -n makes convert write into the existing export, since qemu-img cannot create one. Raw is
    // named on both sides so that no format is probed from the content.
    std::string run = "qemu-img convert -n -f raw -O raw " + source +
                      " \"$uri\" && qemu-img compare -f raw -F raw " + source + " \"$uri\"";
    ProcessResult result = Serve({{}, {"size=16M"}, run});
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Images are identical"), std::string::npos) << result.out;
}

// Writes at offsets and lengths that are no multiple of the block, each read back by qemu-io
// with its pattern checked, and the whole export then compared byte for byte.
TEST_F(RealClient, QemuIoPatternsAtUnalignedOffsetsLandWhereTheyWereWritten)
{
    struct Write {
        std::uint64_t offset;
        std::size_t length;
        int pattern;
    };
    // The ranges do not overlap, so their order does not matter. 511+2 takes the last byte of
    // block 0 and the first of block 1; 65539 bytes is 3 more than the 65536 advertised as the
    // maximum; the last range ends on the final byte of the 1 MiB unit.
    const Write writes[] = {
        {1000, 3333, 0xAB}, {511, 2, 0xCD}, {70000, 65539, 0x5A}, {300001, 1, 0x01},
        {(1 << 20) - 7, 7, 0xFE},
    };
    std::string expected(1 << 20, '\0');
    std::string commands;
    for (const Write &write : writes) {
        std::string range = std::to_string(write.offset) + " " + std::to_string(write.length);
        std::string pattern = std::to_string(write.pattern);
        // Each command is quoted as a whole because it holds spaces and must reach qemu-io as a
        // single -c argument.
        commands += " -c " + Quoted("write -P " + pattern + " " + range) + " -c " +
                    Quoted("read -P " + pattern + " " + range);
        // As many bytes go in as come out, so the string keeps its 1 MiB length and later offsets
        // stay right.
        expected.replace(write.offset, write.length, write.length,
                         static_cast<char>(write.pattern));
    }
    // The first write ends at 1000 + 3333 = 4333, and the next range above it starts at 70000, so
    // these 10000 bytes must still be zero.
    commands += " -c " + Quoted("read -P 0 4333 10000");
    std::string run = "qemu-io -f raw" + commands + " \"$uri\" && nbdcopy \"$uri\" " +
                      Quoted(Path("back.img"));
    ProcessResult result = Serve({{}, {"size=1M"}, run});
    ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("Pattern verification failed"), std::string::npos) << result.out;
    EXPECT_EQ(Difference(expected, ReadFile(Path("back.img"))), "");
}

TEST_F(RealClient, AFailingDeviceGivesTheClientAnError)
{
    struct Case {
        std::vector<std::string> parameters;
        std::string command;
        const char *clientSays;
        const char *logSays;
    };
    const Case cases[] = {
        {{"fault=bad-blocks=100-115"}, "read 51200 512", "Input/output error", "MEDIUM ERROR"},
        {{"fault=write-protect"}, "write 0 512", "Operation not permitted", "DATA PROTECT"},
        {{"fault=eject", "removable=true"}, "read 0 512", "Input/output error", "no medium in the unit"},
        {{"fault=hang", "timeout=1", "resets=1"}, "read 0 512", "Input/output error",
         "the adapter is hung"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.parameters.front());
        std::vector<std::string> parameters = test.parameters;
        parameters.push_back("size=1M");
        ProcessResult result =
            Serve({{}, parameters, "qemu-io -f raw -c " + Quoted(test.command) + " \"$uri\""});
        EXPECT_NE(result.exitStatus, 0) << "the client was told it succeeded\n" << result.out;
        EXPECT_NE(result.out.find(test.clientSays), std::string::npos) << result.out;
        EXPECT_NE(result.err.find(test.logSays), std::string::npos) << result.err;
    }
}

TEST_F(RealClient, AStartThatCannotServeIsRefusedAndRunsNothing)
{
    RandomFile(Path("small.img"), 100, 4);
    std::string before = ReadFile(Path("small.img"));
    struct Case {
        std::string parameter;
        const char *said;
    };
    const Case cases[] = {
        {"size=lots", "size=lots: 'lots' is no size"},
        {"colour=red", "unknown parameter 'colour'"},
        {"image=" + Path("missing.img"), "missing.img"},
        {"image=" + Path("small.img"), "holds no whole 512-byte block"},
        {"size=2T", "do not fit in the"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.parameter);
        std::vector<std::string> parameters{test.parameter, "units=4"};
        ProcessResult result = Serve({{}, parameters, "touch " + Quoted(Path("ran"))});
        EXPECT_NE(result.exitStatus, 0);
        EXPECT_NE(result.err.find(test.said), std::string::npos) << result.err;
        EXPECT_FALSE(std::filesystem::exists(Path("ran"))) << "the client ran";
    }
    EXPECT_EQ(ReadFile(Path("small.img")), before);
}

#if UINTPTR_MAX == 0xFFFFFFFFu
// The companion's file loaded as the adapter's (a copy: one file may not be both) faults in its
// DriverEntry: the stop report is in nbdkit's log and nbdkit, in the foreground (a captive
// command would start before the driver boots), ends with the containment's status.
TEST_F(RealClient, ADriverFilesFaultIsAStopReportInTheLog)
{
    std::filesystem::copy_file(BULKSCSI_COMPANION_FILE, Path("bulkusb.sys"));
    ProcessResult result =
        Serve({{}, {"driver=" + Path("bulkusb.sys")}, ""}, std::chrono::seconds(60));
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    EXPECT_NE(result.err.find("*** STOP: 0x0000001E KMODE_EXCEPTION_NOT_HANDLED"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("*** bulkusb.sys - the instruction at RVA"), std::string::npos)
        << result.err;
}
#endif

TEST_F(RealClient, ReadOnlyServesTheImageUnchanged)
{
    std::string image = RandomFile(Path("disk.img"), 1 << 20, 5);
    RandomFile(Path("other.img"), 1 << 20, 6);
    // The first copy is meant to fail, hence the semicolon: the shell goes on, and its exit status
    // is that of the second copy alone. The refusal is seen in the error output instead.
    std::string run = "nbdcopy " + Quoted(Path("other.img")) + " \"$uri\"; nbdcopy \"$uri\" " +
                      Quoted(Path("back.img"));
    ProcessResult result = Serve({{"-r"}, {"image=" + Path("disk.img")}, run});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(result.err.find("read-only"), std::string::npos) << result.err;
    EXPECT_EQ(Difference(image, ReadFile(Path("back.img"))), "");
    EXPECT_EQ(Difference(image, ReadFile(Path("disk.img"))), "");
}

TEST_F(RealClient, NbdkitsDumpPluginGivesTheVersion)
{
    std::vector<std::string> command = NbdkitCommand({{}, {}, "true"}, Path("socket"));
    ProcessResult result = RunProcess({command.front(), BULKSCSI_NBD_PLUGIN_FILE, "--dump-plugin"},
                                      std::chrono::seconds(60));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(result.out.find("\nversion=1.0.0\n"), std::string::npos) << result.out;
}

TEST_F(RealClient, NbdkitsHelpListsEveryParameter)
{
    // Only the first element is used, the nbdkit that fits this build. No server starts, so the
    // socket path and the command "true" go unused.
    std::vector<std::string> command = NbdkitCommand({{}, {}, "true"}, Path("socket"));
    ProcessResult result = RunProcess({command.front(), BULKSCSI_NBD_PLUGIN_FILE, "--help"},
                                      std::chrono::seconds(60));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    for (const char *key : {"size=", "image=", "kind=", "units=", "lun=", "link=", "clock=",
                            "profile=", "tick=", "trace=", "fault=", "driver=",
                            "companion-driver="}) {
        EXPECT_NE(result.out.find(key), std::string::npos) << key << "\n" << result.out;
    }
}

}  // namespace
}  // namespace bulkscsi::test
