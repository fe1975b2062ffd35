// A request the miniport holds past its time-out, as the target system's port driver treats
// it: the time-out is counted in ticks of its one-second I/O timer, and when it runs out the
// port driver calls HwResetBus, then holds new requests back for 4 seconds. The request stays
// with the miniport and times out again one period later.
#include <vector>

#include "platform/scsiport/io_timer.h"
#include "tests/scsiport/port_fixture.h"

namespace bulkscsi::test {
namespace {

struct TimeoutCase {
    const char *name;
    ULONG timeoutValue;
    uint64_t handedOverAt;
    uint64_t firstResetTick;  // of the I/O timer; 0 for none
};

constexpr uint64_t kWatchedTicks = 24;

class Timeout : public PortTest, public ::testing::WithParamInterface<TimeoutCase> {
protected:
    standin::IoTimer ioTimer{port.Profile().tickMicroseconds};
};

TEST_P(Timeout, TheTimeOutRunsOutOnAnIoTimerTick)
{
    const TimeoutCase &c = GetParam();
    std::vector<uint64_t> resets;
    miniport.resetBus = [&](PVOID, ULONG path) {
        EXPECT_EQ(path, 1u);
        resets.push_back(port.Now());
        return TRUE;
    };
    miniport.startIo = [](PVOID, PSCSI_REQUEST_BLOCK) { return TRUE; };  // held for good
    port.Advance(c.handedOverAt);
    Srb srb;
    srb->TimeOutValue = c.timeoutValue;
    srb->PathId = 1;
    bool delivered = false;
    adapter.Submit(srb.get(), [&](PSCSI_REQUEST_BLOCK) { delivered = true; });
    port.Advance(ioTimer.TimeOf(kWatchedTicks) - c.handedOverAt);

    std::vector<uint64_t> expected;
    for (uint64_t tick = c.firstResetTick; tick != 0 && tick <= kWatchedTicks;
         tick += c.timeoutValue) {
        expected.push_back(ioTimer.TimeOf(tick));
    }
    EXPECT_EQ(resets, expected);
    EXPECT_EQ(adapter.ResetsOnTimeout(), expected.size());
    EXPECT_FALSE(delivered) << "the request stays with the miniport";
}

INSTANTIATE_TEST_SUITE_P(
    Observed, Timeout,
    ::testing::Values(TimeoutCase{"OneSecond", 1, 0, 1},
                      TimeoutCase{"OneSecondJustBeforeATick", 1, 999'000, 1},
                      TimeoutCase{"TenSecondsOnATick", 10, 0, 10},
                      TimeoutCase{"TenSecondsMidPeriod", 10, 500'000, 10},
                      TimeoutCase{"TwentySeconds", 20, 2'300'000, 22},
                      TimeoutCase{"NeverLate", 0, 0, 0}),
    [](const auto &test) { return std::string(test.param.name); });

// The 4-second hold: a request that arrives after the reset waits for it to end, on the
// fourth I/O timer tick after the reset.
TEST_F(PortTest, ARequestArrivingAfterAResetWaitsFourSeconds)
{
    standin::IoTimer ioTimer(port.Profile().tickMicroseconds);
    Srb held, later;
    held->TimeOutValue = 10;
    std::vector<uint64_t> startedAt;
    miniport.startIo = [&](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        startedAt.push_back(port.Now());
        if (srb == later.get()) {
            Complete(ext, srb);
        }
        Next(ext);  // takes the next request while it holds the first
        return TRUE;
    };
    adapter.Submit(held.get(), nullptr);
    port.Advance(ioTimer.TimeOf(10));
    ASSERT_EQ(adapter.ResetsOnTimeout(), 1u);
    port.Advance(500'000);
    adapter.Submit(later.get(), nullptr);
    EXPECT_EQ(startedAt.size(), 1u) << "held back";
    EXPECT_TRUE(adapter.WaitFor(later.get()));
    EXPECT_EQ(startedAt, (std::vector<uint64_t>{0, ioTimer.TimeOf(14)}));
}

}  // namespace
}  // namespace bulkscsi::test
