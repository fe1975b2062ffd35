// ExSetTimerResolution: a driver's request makes the clock tick finer, never finer than the
// platform's finest nor coarser than its normal tick, until the request is let go; a tick
// given by hand stays; the call belongs at PASSIVE_LEVEL.
#include <vector>

#include "platform/runtime/clock_tick.h"
#include "platform/runtime/irql.h"
#include "tests/support/kernel_test.h"

namespace bulkscsi::test {
namespace {

// The target system's ticks, microseconds: 15 ms normally, 1 ms at the finest.
constexpr standin::ClockTicks kTarget{15000, 1000, false};

class TimerResolutionTest : public KernelTest {
protected:
    TimerResolutionTest() { standin::ConfigureClockTicks(kTarget); }
    ~TimerResolutionTest() override { standin::ConfigureClockTicks({}); }
};

struct Request {
    ULONG desired;  // 100 ns units
    bool set;
    ULONG answered;  // the increment in force after it, 100 ns units
    std::uint64_t tick;  // microseconds
};

TEST_F(TimerResolutionTest, TheTickFollowsTheRequestWithinThePlatformsTicks)
{
    const struct {
        const char *name;
        standin::ClockTicks ticks;
        std::vector<Request> requests;
    } cases[] = {
        {"the adapter's 1 ms, then let go", kTarget,
         {{10000, true, 10000, 1000}, {10000, false, 150000, 15000}}},
        {"finer than the platform's finest", kTarget, {{5000, true, 10000, 1000}}},
        {"coarser than the normal tick", kTarget, {{200000, true, 150000, 15000}}},
        {"between the two, rounded up to whole microseconds", kTarget,
         {{20005, true, 20010, 2001}}},
        {"a later request replaces the first", kTarget,
         {{10000, true, 10000, 1000}, {50000, true, 50000, 5000}}},
        {"let go without a request", kTarget, {{10000, false, 150000, 15000}}},
        {"a tick given by hand", {10000, 1000, true},
         {{10000, true, 100000, 10000}, {10000, false, 100000, 10000}}},
        {"no tick at all", {}, {{10000, true, 10000, 0}, {10000, false, 0, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        standin::ConfigureClockTicks(c.ticks);
        for (const Request &request : c.requests) {
            SCOPED_TRACE("desired " + std::to_string(request.desired) +
                         (request.set ? ", set" : ", let go"));
            EXPECT_EQ(ExSetTimerResolution(request.desired, request.set), request.answered);
            EXPECT_EQ(standin::ClockTickMicroseconds(), request.tick);
            EXPECT_EQ(standin::ClockIncrement(), request.tick * 10);
        }
    }
}

TEST_F(TimerResolutionTest, ARequestAbovePassiveLevelIsNamedAndChangesNothing)
{
    {
        standin::ScopedIrql raised(DISPATCH_LEVEL);
        EXPECT_EQ(ExSetTimerResolution(10000, TRUE), 150000u);
    }
    EXPECT_EQ(standin::ClockTickMicroseconds(), 15000u);
    auto findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::TimerResolutionAtRaisedIrql);
    EXPECT_NE(findings[0].object.find("10000"), std::string::npos) << findings[0].object;
}

}  // namespace
}  // namespace bulkscsi::test
