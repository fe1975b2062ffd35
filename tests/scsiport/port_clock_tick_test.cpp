// The adapter's timer as the target system ran it: a timer asked for inside a miniport routine
// is set when the routine has returned, counted from the kernel's interrupt time then (the last
// clock tick), and fires on the first tick at or after its due time.
#include <vector>

#include "tests/scsiport/port_fixture.h"

namespace bulkscsi::test {
namespace {

constexpr uint64_t kTick = 15000;

struct TickCase {
    const char *name;
    uint64_t tick;
    uint64_t askedAt;  // microseconds after a tick
    ULONG interval;
    uint64_t firesAfter;  // microseconds after the request
};

class ClockTick : public PortTest, public ::testing::WithParamInterface<TickCase> {
protected:
    ClockTick() : PortTest(standin::PortProfile::Nt().WithTick(GetParam().tick)) {}
};

// Observed at the 15 ms tick: 2000 us fired after 2.1 to 17.6 ms, most often after 14.0 to
// 15.0 ms (the request comes just after the tick that completed the command before); 1500 us
// re-arms after 12 to 14.9 ms. At the 1 ms tick, 4 KiB writes took 2.18 ms from one command
// to the next: two ticks, where a due time counted from the exact time would take three.
TEST_P(ClockTick, ATimerFiresOnTheFirstTickAtOrAfterTheLastTickPlusItsInterval)
{
    const TickCase &c = GetParam();
    std::vector<uint64_t> fired;
    miniport.timer = [&](PVOID) { fired.push_back(port.Now()); };
    miniport.startIo = [&](PVOID ext, PSCSI_REQUEST_BLOCK) {
        ScsiPortNotification(RequestTimerCall, ext, FakeMiniport::Timer, c.interval);
        return TRUE;
    };
    port.Advance(c.tick + c.askedAt);
    Srb srb;
    adapter.StartIo(srb.get());
    port.Advance(3 * c.tick);

    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0] - (c.tick + c.askedAt), c.firesAfter);
    EXPECT_EQ(fired[0] % c.tick, 0u) << "on a tick";
}

INSTANTIATE_TEST_SUITE_P(
    Observed, ClockTick,
    ::testing::Values(TickCase{"FirstPollJustAfterATick", kTick, 580, 2000, 14420},
                      TickCase{"FirstPollLateInATick", kTick, 12900, 2000, 2100},
                      TickCase{"FirstPollDueOnATick", kTick, 13000, 2000, 2000},
                      TickCase{"FirstPollDueJustAfterATick", kTick, 14000, 2000, 1000},
                      TickCase{"ReArmJustAfterATick", kTick, 100, 1500, 14900},
                      TickCase{"ReArmLateAfterATick", kTick, 3000, 1500, 12000},
                      TickCase{"FirstPollOnA64HzTick", 15625, 0, 2000, 15625},
                      TickCase{"FirstPollLateInA64HzTick", 15625, 15000, 2000, 625},
                      TickCase{"FirstPollOnA1msTick", 1000, 0, 2000, 2000},
                      TickCase{"FirstPollJustAfterA1msTick", 1000, 10, 2000, 1990},
                      TickCase{"FirstPollMidA1msTick", 1000, 500, 2000, 1500},
                      TickCase{"FirstPollLateInA1msTick", 1000, 990, 2000, 1010},
                      TickCase{"ReArmOnA1msTick", 1000, 0, 1500, 2000},
                      TickCase{"ReArmLateInA1msTick", 1000, 700, 1500, 1300}),
    [](const auto &test) { return std::string(test.param.name); });

struct ResolutionCase {
    const char *name;
    standin::PortProfile profile;
    uint64_t firesAfter;  // a 2000 us timer asked for 580 us after a 15 ms tick
};

class FinerTick : public PortTest, public ::testing::WithParamInterface<ResolutionCase> {
protected:
    FinerTick() : PortTest(GetParam().profile) {}
};

// Once a driver has asked for a 1 ms resolution the timer fires on the first 1 ms tick at or
// after its due time, counted from the last 1 ms tick, as the target did with the adapter that asked for it; a tick given by
// hand stays.
TEST_P(FinerTick, ATimerFiresOnTheTickADriverAskedFor)
{
    const ResolutionCase &c = GetParam();
    EXPECT_EQ(ExSetTimerResolution(10000, TRUE), c.profile.tickFixed ? 150000u : 10000u);
    std::vector<uint64_t> fired;
    miniport.timer = [&](PVOID) { fired.push_back(port.Now()); };
    miniport.startIo = [&](PVOID ext, PSCSI_REQUEST_BLOCK) {
        ScsiPortNotification(RequestTimerCall, ext, FakeMiniport::Timer, ULONG{2000});
        return TRUE;
    };
    port.Advance(kTick + 580);
    Srb srb;
    adapter.StartIo(srb.get());
    port.Advance(3 * kTick);

    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0] - (kTick + 580), c.firesAfter);
    EXPECT_EQ(port.TickMicroseconds(), c.profile.tickFixed ? kTick : 1000u);
    EXPECT_EQ(ExSetTimerResolution(10000, FALSE), 150000u) << "let go: the normal tick again";
    EXPECT_EQ(port.TickMicroseconds(), kTick);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, FinerTick,
    ::testing::Values(ResolutionCase{"Nt", standin::PortProfile::Nt(), 1420},
                      ResolutionCase{"TickGivenByHand", standin::PortProfile::Nt().WithTick(kTick),
                                     14420}),
    [](const auto &test) { return std::string(test.param.name); });

struct DeferralCase {
    const char *name;
    bool tick;             // the nt profile's tick, or none (ideal)
    uint64_t askedAt;      // clock time of the request
    uint64_t routineTakes;  // microseconds from the request to the routine's return
    uint64_t firesAt;
};

class TimerDeferral : public PortTest, public ::testing::WithParamInterface<DeferralCase> {
protected:
    TimerDeferral()
        : PortTest(GetParam().tick ? standin::PortProfile::Nt() : standin::PortProfile::Ideal())
    {
    }
};

// The routine takes its time here because the test moves the hand-driven clock from inside
// it. Set at the request, each timer would have been due earlier: inside the routine, or on
// the tick the routine ran across.
TEST_P(TimerDeferral, ATimerAskedForInsideARoutineIsSetWhenTheRoutineReturns)
{
    const DeferralCase &c = GetParam();
    std::vector<uint64_t> fired;
    bool armedInside = true;
    miniport.timer = [&](PVOID) { fired.push_back(port.Now()); };
    miniport.startIo = [&](PVOID ext, PSCSI_REQUEST_BLOCK) {
        ScsiPortNotification(RequestTimerCall, ext, FakeMiniport::Timer, ULONG{2000});
        armedInside = adapter.TimerArmed();
        port.Advance(c.routineTakes);
        return TRUE;
    };
    port.Advance(c.askedAt);
    Srb srb;
    adapter.StartIo(srb.get());
    EXPECT_FALSE(armedInside);
    EXPECT_TRUE(adapter.TimerArmed());
    port.Advance(3 * kTick);

    EXPECT_EQ(fired, std::vector<uint64_t>{c.firesAt});
    EXPECT_TRUE(verifier.Findings().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Routines, TimerDeferral,
    ::testing::Values(DeferralCase{"NoTick", false, 0, 5000, 7000},
                      DeferralCase{"AcrossATick", true, 14000, 1500, 2 * kTick}),
    [](const auto &test) { return std::string(test.param.name); });

}  // namespace
}  // namespace bulkscsi::test
