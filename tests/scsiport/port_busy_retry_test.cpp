// A busy answer as the target system's port driver takes it: the request goes back into its
// queue and is sent again from the next tick of its one-second I/O timer, up to 20 times,
// before its sender sees the busy answer.
#include <vector>

#include "platform/scsiport/io_timer.h"
#include "tests/scsiport/port_fixture.h"

namespace bulkscsi::test {
namespace {

struct BusyCase {
    const char *name;
    int busyAnswers;       // before the miniport answers SUCCESS
    int handedOver;        // times the miniport got the request
    UCHAR senderSees;
    uint64_t backAtTick;   // of the I/O timer; 0: at once
};

class BusyRetry : public PortTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyRetry, ThePortDriverSendsABusyRequestAgainFromItsIoTimer)
{
    const BusyCase &c = GetParam();
    int handedOver = 0;
    std::vector<uint64_t> handedOverAt;
    miniport.startIo = [&](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        handedOverAt.push_back(port.Now());
        EXPECT_EQ(srb->SrbStatus, SRB_STATUS_PENDING);
        Complete(ext, srb, handedOver++ < c.busyAnswers ? SRB_STATUS_BUSY : SRB_STATUS_SUCCESS);
        Next(ext);
        return TRUE;
    };
    Srb srb;
    int delivered = 0;
    uint64_t deliveredAt = 0;
    adapter.Submit(srb.get(), [&](PSCSI_REQUEST_BLOCK) {
        ++delivered;
        deliveredAt = port.Now();
    });
    EXPECT_TRUE(adapter.WaitFor(srb.get()));

    EXPECT_EQ(handedOver, c.handedOver);
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(srb->SrbStatus, c.senderSees);
    standin::IoTimer ioTimer(port.Profile().tickMicroseconds);
    EXPECT_EQ(deliveredAt, c.backAtTick == 0 ? 0 : ioTimer.TimeOf(c.backAtTick));
    for (std::size_t retry = 1; retry < handedOverAt.size(); ++retry) {
        EXPECT_EQ(handedOverAt[retry], ioTimer.TimeOf(retry)) << "retry " << retry;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Observed, BusyRetry,
    ::testing::Values(BusyCase{"NotBusy", 0, 1, SRB_STATUS_SUCCESS, 0},
                      BusyCase{"BusyOnce", 1, 2, SRB_STATUS_SUCCESS, 1},
                      BusyCase{"BusyTwentyTimes", 20, 21, SRB_STATUS_SUCCESS, 20},
                      BusyCase{"BusyTwentyOneTimes", 21, 21, SRB_STATUS_BUSY, 20},
                      BusyCase{"BusyForGood", 1000, 21, SRB_STATUS_BUSY, 20}),
    [](const auto &test) { return std::string(test.param.name); });

// The requests queued behind a busy one wait for it, as they wait for the unit on the target
// system, and keep their order.
TEST_F(PortTest, RequestsBehindABusyOneWaitForItsRetry)
{
    Srb first, second;
    std::vector<PSCSI_REQUEST_BLOCK> started;
    miniport.startIo = [&](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        started.push_back(srb);
        Complete(ext, srb, started.size() == 1 ? SRB_STATUS_BUSY : SRB_STATUS_SUCCESS);
        Next(ext);
        return TRUE;
    };
    adapter.Submit(first.get(), nullptr);
    adapter.Submit(second.get(), nullptr);
    EXPECT_EQ(started, std::vector<PSCSI_REQUEST_BLOCK>{first.get()});
    EXPECT_TRUE(adapter.WaitFor(second.get()));
    EXPECT_EQ(started,
              (std::vector<PSCSI_REQUEST_BLOCK>{first.get(), first.get(), second.get()}));
}

}  // namespace
}  // namespace bulkscsi::test
