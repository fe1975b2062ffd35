// The adapter's timer as the target system ran it: on a 15.0 ms clock tick, the timer fires on
// the first tick at or after its due time, and a timer asked for inside a miniport routine is
// set when the routine has returned, counted from then.
#include <vector>

#include "tests/scsiport/port_fixture.h"

namespace bulkscsi::test {
namespace {

constexpr uint64_t kTick = 15000;

struct TickCase {
    const char *name;
    uint64_t askedAt;  // microseconds after a tick
    ULONG interval;
    uint64_t firesAfter;  // microseconds after the request
};

class ClockTick : public PortTest, public ::testing::WithParamInterface<TickCase> {};

// Observed: 2000 us fired after 2.1 to 17.6 ms, most often after 14.0 to 15.0 ms (the request
// comes just after the tick that completed the command before); 1500 us re-arms after 12 to
// 14.9 ms.
TEST_P(ClockTick, ATimerFiresOnTheFirstTickAtOrAfterItsDueTime)
{
    const TickCase &c = GetParam();
    EXPECT_EQ(port.Profile().tickMicroseconds, kTick);
    std::vector<uint64_t> fired;
    miniport.timer = [&](PVOID) { fired.push_back(port.Now()); };
    miniport.startIo = [&](PVOID ext, PSCSI_REQUEST_BLOCK) {
        ScsiPortNotification(RequestTimerCall, ext, FakeMiniport::Timer, c.interval);
        return TRUE;
    };
    port.Advance(kTick + c.askedAt);
    Srb srb;
    adapter.StartIo(srb.get());
    port.Advance(3 * kTick);

    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0] - (kTick + c.askedAt), c.firesAfter);
    EXPECT_EQ(fired[0] % kTick, 0u) << "on a tick";
}

INSTANTIATE_TEST_SUITE_P(
    Observed, ClockTick,
    ::testing::Values(TickCase{"FirstPollJustAfterATick", 580, 2000, 14420},
                      TickCase{"FirstPollLateInATick", 12900, 2000, 2100},
                      TickCase{"FirstPollDueOnATick", 13000, 2000, 2000},
                      TickCase{"FirstPollDueJustAfterATick", 14000, 2000, 16000},
                      TickCase{"ReArmJustAfterATick", 100, 1500, 14900},
                      TickCase{"ReArmLateAfterATick", 3000, 1500, 12000}),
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
// after its due time, as the target did with the adapter that asked for it; a tick given by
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
    ::testing::Values(ResolutionCase{"Nt", standin::PortProfile::Nt(), 2420},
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
// the tick before.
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
                      DeferralCase{"OnTheTick", true, 12000, 1500, 2 * kTick}),
    [](const auto &test) { return std::string(test.param.name); });

}  // namespace
}  // namespace bulkscsi::test
