// The one choice of how time passes in a world, and what follows from it.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "platform/kernel/session.h"
#include "platform/scsiport/port_driver.h"
#include "world/world_time.h"

namespace sim {
namespace {

using std::chrono::microseconds;

struct TimingCase {
    const char *name;
    Timing timing;
    bool movedByHand;  // the port driver's clock moves only when it is advanced
};

class Timings : public ::testing::TestWithParam<TimingCase> {};

// One clock: the port driver tells the time the world's clock tells.
TEST_P(Timings, ThePortDriverRunsOnTheWorldsOneClock)
{
    standin::KernelSession session(GetParam().timing);
    WorldTime time(GetParam().timing, standin::PortProfile::Ideal());
    standin::PortDriver &port = time.Port();
    ASSERT_EQ(port.MovedByHand(), GetParam().movedByHand);
    if (port.MovedByHand()) {
        port.Advance(1234);
    }

    auto before = std::chrono::duration_cast<microseconds>(time.Clock().Now()).count();
    std::uint64_t portNow = port.Now();
    auto after = std::chrono::duration_cast<microseconds>(time.Clock().Now()).count();

    EXPECT_LE(static_cast<std::uint64_t>(before), portNow);
    EXPECT_LE(portNow, static_cast<std::uint64_t>(after));
    if (port.MovedByHand()) {
        EXPECT_EQ(portNow, 1234u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Timings, Timings,
    ::testing::Values(TimingCase{"RealTime", Timing::RealTime, false},
                      TimingCase{"Virtual", Timing::Virtual, true},
                      TimingCase{"HandDriven", Timing::HandDriven, true}),
    [](const auto &test) { return std::string(test.param.name); });

// What is due on the world's clock runs once the port driver's clock reaches it, at its own
// due time, before the port driver's clock moves on.
TEST(WorldTimeTest, InVirtualTimeAnActionRunsOnceThePortsClockReachesIt)
{
    standin::KernelSession session(Timing::Virtual);
    WorldTime time(Timing::Virtual, standin::PortProfile::Ideal());
    standin::PortDriver &port = time.Port();
    standin::Time ranAt{-1};
    std::uint64_t portAt = 0;
    time.Clock().Schedule(std::chrono::milliseconds(5), [&] {
        ranAt = time.Clock().Now();
        portAt = port.Now();
    });

    port.Advance(4999);
    while (port.RunIdleHook()) {
    }
    EXPECT_EQ(ranAt, standin::Time{-1}) << "it ran before 5 ms";
    port.Advance(2000);

    EXPECT_EQ(ranAt, std::chrono::milliseconds(5)) << "it ran at its own due time";
    EXPECT_EQ(portAt, 5000u) << "the port driver's clock is the same clock";
    EXPECT_EQ(port.Now(), 6999u);
}

TEST(WorldTimeTest, AHandDrivenWorldRunsNoBus)
{
    standin::KernelSession session(Timing::HandDriven);
    WorldTime time(Timing::HandDriven, standin::PortProfile::Ideal());

    EXPECT_THROW(time.Completions(standin::usb::BusSpeed::High), std::logic_error);
    EXPECT_FALSE(time.Port().RunIdleHook()) << "no work item is queued";
}

}  // namespace
}  // namespace sim
