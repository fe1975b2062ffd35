// The throughput of the real driver on the target system's clock: each command's first poll,
// asked for 2 ms after its StartIo and counted from the last tick, fires on the first tick at
// or after that, which finds the answer there. At the system's 15 ms tick (the adapter told not
// to ask for a finer one) one command completes per tick; observed there: 4 KiB file system
// writes one per 14 to 15 ms, about 270 KB/s. At the 1 ms tick the adapter asks for, a command
// started on a tick has its poll two ticks later.
#include <gtest/gtest.h>

#include "tests/classdriver/class_driver_fixture.h"

namespace bulkscsi::test {
namespace {

struct TickCase {
    const char *name;
    UCHAR operationCode;
    std::uint32_t bytes;  // per request, one SRB each
    const char *driverParameter;  // none: the adapter's default
    std::uint64_t tick;
    std::uint64_t period;  // from a command's start to its completion, microseconds
    double megabytesPerSecond;
};

class OnTheClockTick : public ClassDriverTest, public ::testing::WithParamInterface<TickCase> {};

TEST_P(OnTheClockTick, EachCommandCompletesOnTheFirstTickOfItsPoll)
{
    const TickCase &c = GetParam();
    constexpr int kRequests = 20;
    if (c.driverParameter != nullptr) {
        driverParameter = c.driverParameter;
    }
    Boot();
    EXPECT_EQ(port->TickMicroseconds(), c.tick);
    std::vector<std::uint8_t> data(c.bytes);
    for (int request = 0; request < kRequests; ++request) {
        auto result = c.operationCode == SCSIOP_WRITE ? model->Write(0, 0, data)
                                                      : model->Read(0, 0, data);
        ASSERT_TRUE(result.Ok());
    }

    auto commands = RecordsOf(c.operationCode);
    ASSERT_EQ(commands.size(), std::size_t{kRequests});
    for (std::size_t index = 0; index < commands.size(); ++index) {
        EXPECT_EQ(commands[index].completedAt - commands[index].startedAt, c.period);
        EXPECT_EQ(commands[index].completedAt % c.tick, 0u) << "on a tick";
    }
    std::uint64_t took = commands.back().completedAt - commands.front().startedAt;
    // Bytes per microsecond are megabytes (10^6) per second.
    double megabytesPerSecond = static_cast<double>(c.bytes) * kRequests / static_cast<double>(took);
    EXPECT_NEAR(megabytesPerSecond, c.megabytesPerSecond, 0.001);
}

INSTANTIATE_TEST_SUITE_P(
    Observed, OnTheClockTick,
    ::testing::Values(
        TickCase{"FileSystemWritesOn15ms", SCSIOP_WRITE, 4096, "TimerResolution=0", 15000, 15000,
                 0.273},
        TickCase{"LargestReadsOn15ms", SCSIOP_READ, 65536, "TimerResolution=0", 15000, 15000,
                 4.369},
        TickCase{"FileSystemWritesOn1ms", SCSIOP_WRITE, 4096, nullptr, 1000, 2000, 2.048},
        TickCase{"LargestReadsOn1ms", SCSIOP_READ, 65536, nullptr, 1000, 2000, 32.768}),
    [](const auto &test) { return std::string(test.param.name); });

struct PauseCase {
    const char *name;
    const char *driverParameter;  // none: the adapter's default, the 1 ms tick
    std::uint64_t tick;
    std::uint64_t intoTheTick;  // microseconds after a tick when the pause begins
    std::uint64_t microseconds;
    bool afterTick;
    std::uint64_t lasts;
};

class HostPause : public ClassDriverTest, public ::testing::WithParamInterface<PauseCase> {};

// The host's own work between two requests: counted from now, or from the next tick for the
// work that starts only then.
TEST_P(HostPause, LastsItsTimeFromNowOrFromTheNextTick)
{
    const PauseCase &c = GetParam();
    if (c.driverParameter != nullptr) {
        driverParameter = c.driverParameter;
    }
    Boot();
    ASSERT_EQ(port->TickMicroseconds(), c.tick);
    model->Pause(0, true);
    ASSERT_EQ(model->Now() % c.tick, 0u);
    model->Pause(c.intoTheTick);
    std::uint64_t began = model->Now();

    model->Pause(c.microseconds, c.afterTick);
    EXPECT_EQ(model->Now() - began, c.lasts);
}

INSTANTIATE_TEST_SUITE_P(
    Ticks, HostPause,
    ::testing::Values(PauseCase{"FromNow", nullptr, 1000, 300, 2500, false, 2500},
                      PauseCase{"FromTheNext1msTick", nullptr, 1000, 300, 2500, true, 3200},
                      PauseCase{"FromTheNext1msTickOnATick", nullptr, 1000, 0, 500, true, 1500},
                      PauseCase{"FromTheNext15msTick", "TimerResolution=0", 15000, 300, 2500,
                                true, 17200},
                      PauseCase{"FromNowOn15ms", "TimerResolution=0", 15000, 14000, 2500, false,
                                2500}),
    [](const auto &test) { return std::string(test.param.name); });

}  // namespace
}  // namespace bulkscsi::test
