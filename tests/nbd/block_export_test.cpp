// The export's byte ranges over the unit's blocks: any size and alignment reads and writes the
// bytes it names and no others (partial blocks by read-modify-write), also when requests come
// from several threads at once, and what the device or the verifier says fails the request.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/runtime/verifier.h"
#include "tests/nbd/served_unit.h"
#include "tests/support/child_process.h"

namespace bulkscsi::test {
namespace {

constexpr std::uint64_t kUnitBytes = 1 << 20;

// Bytes that differ from their neighbours and from one write to the next, so that a byte
// written to the wrong place, or not at all, shows.
std::vector<std::uint8_t> Pattern(std::size_t length, std::uint8_t seed)
{
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    }
    return bytes;
}

struct Range {
    const char *name;
    std::uint64_t offset;
    std::size_t length;
};

// Each shape a block layer can send: within one block, across a boundary, one partial end,
// longer than one SRB with both ends partial, whole blocks, the unit's last byte.
const Range kRanges[] = {
    {"inside one block", 100, 10},
    {"across a block boundary", 500, 30},
    {"aligned start, partial end", 1024, 700},
    {"partial start, aligned end", 1500, 548},
    {"longer than one SRB, both ends partial", 3000, 200000},
    {"whole blocks", 262144, 8192},
    {"the last byte", kUnitBytes - 1, 1},
};

TEST(BlockExport, EveryRangeReadsBackAndNoOtherByteChanges)
{
    ServedUnit unit;
    std::vector<std::uint8_t> expected(kUnitBytes, 0);
    std::uint8_t seed = 1;
    for (const Range &range : kRanges) {
        SCOPED_TRACE(range.name);
        std::vector<std::uint8_t> bytes = Pattern(range.length, seed++);
        nbd::Outcome written = unit.Disk().Write(bytes, range.offset);
        ASSERT_TRUE(written.Ok()) << written.message;
        std::copy(bytes.begin(), bytes.end(), expected.begin() + range.offset);

        std::vector<std::uint8_t> back(range.length);
        nbd::Outcome read = unit.Disk().Read(back, range.offset);
        ASSERT_TRUE(read.Ok()) << read.message;
        EXPECT_EQ(back, bytes);
    }
    EXPECT_TRUE(unit.ReadAll() == expected) << "a byte outside the ranges written changed";
}

// Threads write single bytes interleaved in the same blocks: each write is a read-modify-write
// of its block, and one that is not whole against the others loses a neighbour's byte.
TEST(BlockExport, ConcurrentPartialWritesToOneBlockLoseNoByte)
{
    ServedUnit unit(Parameters{{"clock", "real"}});
    constexpr std::size_t kThreads = 4;
    constexpr std::size_t kBytes = 96;  // in blocks 0 and 1, across their boundary
    constexpr std::uint64_t kStart = 512 - kBytes / 2;
    std::vector<std::thread> writers;
    std::vector<std::string> failures(kThreads);
    for (std::size_t thread = 0; thread < kThreads; ++thread) {
        writers.emplace_back([&, thread] {
            for (std::size_t i = thread; i < kBytes; i += kThreads) {
                std::uint8_t byte = static_cast<std::uint8_t>(0x80 + i);
                nbd::Outcome outcome = unit.Disk().Write({&byte, 1}, kStart + i);
                if (!outcome.Ok()) {
                    failures[thread] = outcome.message;
                    return;
                }
            }
        });
    }
    for (std::thread &writer : writers) {
        writer.join();
    }
    for (const std::string &failure : failures) {
        EXPECT_EQ(failure, "");
    }
    std::vector<std::uint8_t> back(kBytes);
    ASSERT_TRUE(unit.Disk().Read(back, kStart).Ok());
    for (std::size_t i = 0; i < kBytes; ++i) {
        EXPECT_EQ(back[i], 0x80 + i) << "byte " << kStart + i;
    }
}

TEST(BlockExport, ItAdvertisesTheUnitsBlockAndTheAdaptersTransferLimit)
{
    struct Case {
        Parameters parameters;
        std::uint64_t size;
        std::uint32_t blockSize;
        bool writable;
    };
    const Case cases[] = {
        {{{"size", "8M"}}, 8 << 20, 512, true},
        {{{"kind", "cdrom"}, {"size", "8M"}}, 8 << 20, 2048, false},
        {{{"units", "2"}, {"lun", "1"}, {"size", "2M"}}, 2 << 20, 512, true},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.parameters.front().first + "=" + test.parameters.front().second);
        ServedUnit unit(test.parameters);
        EXPECT_EQ(unit.Disk().Size(), test.size);
        EXPECT_EQ(unit.Disk().BlockSize(), test.blockSize);
        EXPECT_EQ(unit.Disk().TransferLimit(), 65536u);
        EXPECT_EQ(unit.Disk().Writable(), test.writable);
    }
}

TEST(BlockExport, TheExportedLunIsTheOneWritten)
{
    ServedUnit unit({{"units", "2"}, {"lun", "1"}});
    std::vector<std::uint8_t> bytes = Pattern(4096, 9);
    ASSERT_TRUE(unit.Disk().Write(bytes, 0).Ok());
    std::vector<std::uint8_t> lunZero(4096);
    classdriver::IoResult result = unit.World().ClassDriver().Read(0, 0, lunZero);
    ASSERT_TRUE(result.Ok());
    EXPECT_EQ(lunZero, std::vector<std::uint8_t>(4096, 0)) << "the write went to LUN 0";
    EXPECT_EQ(unit.World().Unit().address.lun, 1);
}

struct Failing {
    const char *name;
    Parameters parameters;
    bool write;
    std::uint64_t offset;
    std::size_t length;
    int error;
    const char *said;
};

// What the device answers after the class driver's retries reaches the client as an error.
const Failing kFailures[] = {
    {"a bad block", {{"fault", "bad-blocks=8-15"}}, false, 8 * 512, 512, EIO, "MEDIUM ERROR"},
    {"a bad block under a partial write", {{"fault", "bad-blocks=8-15"}}, true, 8 * 512 + 3, 7,
     EIO, "MEDIUM ERROR"},
    {"write protection", {{"fault", "write-protect"}}, true, 0, 512, EROFS, "DATA PROTECT"},
    {"no medium", {{"fault", "eject"}, {"removable", "true"}}, false, 0, 512, ENOMEDIUM, "no medium"},
    {"a hung adapter", {{"fault", "hang"}, {"timeout", "1"}, {"resets", "1"}}, false, 0, 512,
     EIO, "the adapter is hung"},
};

TEST(BlockExport, AFailingDeviceFailsTheRequest)
{
    for (const Failing &test : kFailures) {
        SCOPED_TRACE(test.name);
        ServedUnit unit(test.parameters);
        std::vector<std::uint8_t> bytes(test.length, 0x5A);
        nbd::Outcome outcome = test.write ? unit.Disk().Write(bytes, test.offset)
                                          : unit.Disk().Read(bytes, test.offset);
        EXPECT_EQ(outcome.error, test.error) << outcome.message;
        EXPECT_NE(outcome.message.find(test.said), std::string::npos) << outcome.message;
    }
}

TEST(BlockExport, ARequestDuringWhichTheVerifierFoundSomethingFails)
{
    ServedUnit unit;
    std::vector<std::uint8_t> bytes(512);
    ASSERT_TRUE(unit.Disk().Read(bytes, 0).Ok());
    standin::Verifier::Report(standin::Rule::SrbCompletedTwice, "SRB 0x1000 (READ(10), LUN 0)");
    nbd::Outcome outcome = unit.Disk().Read(bytes, 0);
    EXPECT_EQ(outcome.error, EIO);
    EXPECT_NE(outcome.message.find("SRB completed twice"), std::string::npos) << outcome.message;
    EXPECT_TRUE(unit.Disk().Read(bytes, 0).Ok()) << "a finding fails only its own request";
}

TEST(BlockExport, AFlushedImageHoldsWhatWasWritten)
{
    ScratchFolder folder;
    std::string image = (folder / "disk.img").string();
    std::ofstream(image, std::ios::binary) << std::string(64 * 1024, '\0');
    std::vector<std::uint8_t> bytes = Pattern(3000, 4);
    ServedUnit unit({{"image", image}});
    EXPECT_EQ(unit.Disk().Size(), 64u * 1024);
    ASSERT_TRUE(unit.Disk().Write(bytes, 1000).Ok());
    nbd::Outcome flushed = unit.Disk().Flush();
    EXPECT_TRUE(flushed.Ok()) << flushed.message;
    std::string onFile = ReadFile(image).substr(1000, bytes.size());
    EXPECT_EQ(0, std::memcmp(onFile.data(), bytes.data(), bytes.size()));
}

}  // namespace
}  // namespace bulkscsi::test
