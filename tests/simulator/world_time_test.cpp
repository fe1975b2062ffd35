// The one choice of how time passes in a world, and what follows from it.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/kernel/session.h"
#include "platform/scsiport/port_driver.h"
#include "world/world_time.h"

namespace sim {
namespace {

struct TimingCase {
    const char *name;
    Timing timing;
    standin::WorkMode work;
    standin::ClockMode clock;
};

class Modes : public ::testing::TestWithParam<TimingCase> {};

TEST_P(Modes, TheWorkQueueAndThePortClockFollowTheTiming)
{
    EXPECT_EQ(WorkModeOf(GetParam().timing), GetParam().work);
    EXPECT_EQ(ClockModeOf(GetParam().timing), GetParam().clock);
}

INSTANTIATE_TEST_SUITE_P(
    Timings, Modes,
    ::testing::Values(
        TimingCase{"RealTime", Timing::RealTime, standin::WorkMode::Threads, standin::ClockMode::RealTime},
        TimingCase{"Virtual", Timing::Virtual, standin::WorkMode::Fibers, standin::ClockMode::Manual},
        TimingCase{"HandDriven", Timing::HandDriven, standin::WorkMode::Manual, standin::ClockMode::Manual}),
    [](const auto &test) { return std::string(test.param.name); });

// The world's clock is the port driver's: what is due on it runs when the port's clock has
// reached it and the port looks for work, at its own due time.
TEST(WorldTimeTest, InVirtualTimeAnActionRunsOnceThePortsClockReachesIt)
{
    standin::KernelSession session(WorkModeOf(Timing::Virtual));
    standin::PortDriver port(ClockModeOf(Timing::Virtual), standin::PortProfile::Ideal());
    WorldTime time(Timing::Virtual, port);
    standin::Time ranAt{-1};
    time.Clock().Schedule(std::chrono::milliseconds(5), [&] { ranAt = time.Clock().Now(); });

    port.Advance(4999);
    while (port.RunIdleHook()) {
    }
    EXPECT_EQ(ranAt, standin::Time{-1}) << "it ran before 5 ms";
    port.Advance(2000);
    EXPECT_TRUE(port.RunIdleHook());

    EXPECT_EQ(ranAt, std::chrono::milliseconds(5)) << "it ran at its own due time";
}

TEST(WorldTimeTest, AHandDrivenWorldRunsNoBus)
{
    standin::KernelSession session(WorkModeOf(Timing::HandDriven));
    standin::PortDriver port(ClockModeOf(Timing::HandDriven), standin::PortProfile::Ideal());
    WorldTime time(Timing::HandDriven, port);

    EXPECT_THROW(time.Completions(standin::usb::BusSpeed::High), std::logic_error);
    EXPECT_FALSE(port.RunIdleHook()) << "no work item is queued";
}

}  // namespace
}  // namespace sim
