// The throughput of the real driver on the target system's 15 ms clock tick: each command's
// first poll, asked for 2 ms after its StartIo, fires on the next tick, which finds the answer
// there; so one command completes per tick. Observed there: 4 KiB file system writes one per
// 14 to 15 ms, about 270 KB/s.
#include <gtest/gtest.h>

#include "tests/classdriver/class_driver_fixture.h"

namespace bulkscsi::test {
namespace {

struct TickCase {
    const char *name;
    UCHAR operationCode;
    std::uint32_t bytes;  // per request, one SRB each
    double megabytesPerSecond;
};

class OnTheClockTick : public ClassDriverTest, public ::testing::WithParamInterface<TickCase> {};

TEST_P(OnTheClockTick, OneCommandCompletesPerTick)
{
    const TickCase &c = GetParam();
    constexpr int kRequests = 20;
    constexpr std::uint64_t kTick = 15000;
    Boot();
    std::vector<std::uint8_t> data(c.bytes);
    for (int request = 0; request < kRequests; ++request) {
        auto result = c.operationCode == SCSIOP_WRITE ? model->Write(0, 0, data)
                                                      : model->Read(0, 0, data);
        ASSERT_TRUE(result.Ok());
    }

    auto commands = RecordsOf(c.operationCode);
    ASSERT_EQ(commands.size(), std::size_t{kRequests});
    for (std::size_t index = 0; index < commands.size(); ++index) {
        EXPECT_EQ(commands[index].completedAt - commands[index].startedAt, kTick);
        EXPECT_EQ(commands[index].completedAt % kTick, 0u) << "on a tick";
    }
    std::uint64_t took = commands.back().completedAt - commands.front().startedAt;
    // Bytes per microsecond are megabytes (10^6) per second.
    double megabytesPerSecond = static_cast<double>(c.bytes) * kRequests / static_cast<double>(took);
    EXPECT_NEAR(megabytesPerSecond, c.megabytesPerSecond, 0.001);
}

INSTANTIATE_TEST_SUITE_P(
    Observed, OnTheClockTick,
    ::testing::Values(TickCase{"FileSystemWrites", SCSIOP_WRITE, 4096, 0.273},
                      TickCase{"LargestReads", SCSIOP_READ, 65536, 4.369}),
    [](const auto &test) { return std::string(test.param.name); });

}  // namespace
}  // namespace bulkscsi::test
