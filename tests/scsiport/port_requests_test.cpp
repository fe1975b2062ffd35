// How the port driver model hands requests over and runs the adapter's timer.
#include <atomic>
#include <thread>
#include <vector>

#include "platform/runtime/irql.h"
#include "tests/scsiport/port_fixture.h"

namespace bulkscsi::test {
namespace {

// Drives the port driver model with a scripted miniport and records when its routines run, at
// which level, and when completions and timers arrive. A test sets the miniport's callbacks first,
// then hands an SRB over with Submit, which takes a completion callback, or straight to the
// routine with StartIo, and compares what the callbacks noted. On the fixture's hand-driven clock
// the tests step time themselves, so timer results are exact. The last test swaps that clock for a
// real-time one and sends from several threads.
class PortRequestTest : public PortTest {};

// The ideal profile has no clock tick: a timer fires at its due time, to the microsecond.
class IdealTimerTest : public PortTest {
protected:
    IdealTimerTest() : PortTest(standin::PortProfile::Ideal()) {}
};

TEST_F(PortRequestTest, NextSrbWaitsForNextRequestAndForTheRoutineToReturn)
{
    std::vector<PSCSI_REQUEST_BLOCK> started;
    bool inside = false;
    bool overlapped = false;
    miniport.startIo = [&](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        // A start routine called from within Next would find inside still true here, so the flag
        // catches nesting as well as overlap between threads.
        overlapped |= inside;
        inside = true;
        started.push_back(srb);
        // The first request, a, asks for a next one, which lets b start. The second, b, completes
        // without asking, so c has to stay queued although the miniport holds nothing.
        if (started.size() == 1) {
            Next(ext);  // ready for the next one, but only once this routine has returned
            Complete(ext, srb);
        } else {
            Complete(ext, srb);  // keeps the adapter: no NextRequest
        }
        inside = false;
        return TRUE;
    };
    Srb a, b, c;
    std::vector<PSCSI_REQUEST_BLOCK> done;
    auto record = [&](PSCSI_REQUEST_BLOCK srb) { done.push_back(srb); };
    // The clock is never moved in this test, so a and b must be started and completed within these
    // three Submit calls.
    adapter.Submit(a.get(), record);
    adapter.Submit(b.get(), record);
    adapter.Submit(c.get(), record);

    EXPECT_FALSE(overlapped);
    EXPECT_EQ(started, (std::vector<PSCSI_REQUEST_BLOCK>{a.get(), b.get()}))
        << "c waits: the miniport has not asked for a next request after b";
    EXPECT_EQ(done, (std::vector<PSCSI_REQUEST_BLOCK>{a.get(), b.get()}));

    // A NextRequest may also come from the timer routine. CallTimer runs that routine directly,
    // with no timer armed, and its request releases c.
    miniport.timer = [](PVOID ext) { Next(ext); };
    adapter.CallTimer(FakeMiniport::Timer);
    EXPECT_EQ(started.back(), c.get());
}

TEST_F(PortRequestTest, CompletionReachesTheSenderAfterTheRoutineReturned)
{
    bool routineReturned = false;
    miniport.startIo = [&](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        Complete(ext, srb);
        Next(ext);
        // Set as the routine's last step, so a completion delivered from inside Complete or Next
        // would still read false.
        routineReturned = true;
        return TRUE;
    };
    Srb a;
    bool sawReturn = false;
    // Starts at a value that is not the expected level, so a callback that never ran cannot pass
    // the check.
    KIRQL levelAtCompletion = 0xFF;
    adapter.Submit(a.get(), [&](PSCSI_REQUEST_BLOCK) {
        sawReturn = routineReturned;
        levelAtCompletion = standin::CurrentIrql();
    });
    EXPECT_TRUE(sawReturn);
    EXPECT_EQ(levelAtCompletion, PASSIVE_LEVEL);
}

TEST_F(PortRequestTest, MiniportRoutinesRunAtDispatchLevelAndTheFindRoutineAtPassive)
{
    KIRQL inStartIo = 0xFF, inFind = 0xFF;
    miniport.startIo = [&](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        inStartIo = standin::CurrentIrql();
        Complete(ext, srb);
        Next(ext);
        return TRUE;
    };
    // The fixture added its adapter before the test body began, so this script is seen by the
    // explicit FindAdapter call below.
    miniport.find = [&](PVOID, PPORT_CONFIGURATION_INFORMATION, PBOOLEAN) {
        inFind = standin::CurrentIrql();
        return ULONG{SP_RETURN_FOUND};
    };
    Srb a;
    adapter.StartIo(a.get());
    BOOLEAN again = FALSE;
    adapter.FindAdapter(&again);
    EXPECT_EQ(inStartIo, DISPATCH_LEVEL);
    EXPECT_EQ(inFind, PASSIVE_LEVEL);
}

TEST_F(IdealTimerTest, OneTimerPerAdapterANewRequestReplacesItAndZeroCancels)
{
    int fired = 0;
    miniport.timer = [&](PVOID) { ++fired; };
    miniport.startIo = [](PVOID ext, PSCSI_REQUEST_BLOCK) {
        ScsiPortNotification(RequestTimerCall, ext, FakeMiniport::Timer, ULONG{5000});
        ScsiPortNotification(RequestTimerCall, ext, FakeMiniport::Timer, ULONG{2000});
        return TRUE;
    };
    Srb a;
    adapter.StartIo(a.get());
    // One microsecond short of the second request's 2000. The next step of 1 reaches it exactly,
    // and the 10000 after that run past 5000, where the replaced first request would have fired.
    port.Advance(1999);
    EXPECT_EQ(fired, 0);
    port.Advance(1);
    EXPECT_EQ(fired, 1) << "the second request replaced the first";
    port.Advance(10000);
    EXPECT_EQ(fired, 1) << "a timer runs once";

    miniport.startIo = [](PVOID ext, PSCSI_REQUEST_BLOCK) {
        ScsiPortNotification(RequestTimerCall, ext, FakeMiniport::Timer, ULONG{1000});
        ScsiPortNotification(RequestTimerCall, ext, FakeMiniport::Timer, ULONG{0});
        return TRUE;
    };
    Srb b;
    // No NextRequest followed a, and Submit would hold b back for that, so b goes in through
    // StartIo.
    adapter.StartIo(b.get());
    EXPECT_FALSE(adapter.TimerArmed());
    port.Advance(5000);
    EXPECT_EQ(fired, 1) << "0 microseconds cancelled the timer";
}

TEST_F(IdealTimerTest, TimerThatReArmsItselfRunsAtEachInterval)
{
    std::vector<uint64_t> times;
    miniport.timer = [&](PVOID ext) {
        times.push_back(port.Now());
        // Re-arms on the first two runs and not on the third, which ends the chain: 2000, then
        // 2000 + 1500 = 3500, then 5000.
        if (times.size() < 3) {
            ScsiPortNotification(RequestTimerCall, ext, FakeMiniport::Timer, ULONG{1500});
        }
    };
    miniport.startIo = [](PVOID ext, PSCSI_REQUEST_BLOCK) {
        ScsiPortNotification(RequestTimerCall, ext, FakeMiniport::Timer, ULONG{2000});
        return TRUE;
    };
    Srb a;
    adapter.StartIo(a.get());
    // A single Advance covers all three runs, so port.Now() inside the routine has to give the
    // time of that run and not the end of the step.
    port.Advance(100000);
    EXPECT_EQ(times, (std::vector<uint64_t>{2000, 3500, 5000}));
}

TEST_F(PortRequestTest, TransferBeyondTheAdaptersMaximumIsRefusedBeforeTheMiniport)
{
    adapter.Config().MaximumTransferLength = 65536;
    bool started = false;
    miniport.startIo = [&](PVOID, PSCSI_REQUEST_BLOCK) {
        started = true;
        return TRUE;
    };
    Srb a;
    // One byte over the limit of 65536. The port driver itself has to set the status and deliver
    // the completion, since the miniport never sees the request.
    a->DataTransferLength = 65537;
    bool delivered = false;
    adapter.Submit(a.get(), [&](PSCSI_REQUEST_BLOCK) { delivered = true; });
    EXPECT_TRUE(delivered);
    EXPECT_FALSE(started);
    EXPECT_EQ(a->SrbStatus, SRB_STATUS_INVALID_REQUEST);
}

TEST_F(PortRequestTest, ManualWaitGivesUpWhenNothingCanCompleteTheRequest)
{
    // Accepts the request but neither completes it nor sets a timer, so WaitFor has to return
    // false instead of waiting without end.
    miniport.startIo = [](PVOID, PSCSI_REQUEST_BLOCK) { return TRUE; };
    Srb a;
    adapter.Submit(a.get(), nullptr);
    EXPECT_FALSE(adapter.WaitFor(a.get()));
}

// Real time: routines from the clock's thread and from several submitting threads never
// overlap, and every request comes back.
TEST(PortRealTime, RoutinesNeverOverlapAcrossThreads)
{
    MiniportOnClock<standin::RealTimeScheduler> world(standin::PortProfile::Nt());
    // These names bind by position, so they must follow the order of the members in
    // MiniportOnClock.
    auto &[verifier, miniport, clock, port, adapter] = world;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<PSCSI_REQUEST_BLOCK> current{nullptr};
    // fetch_add returns the count before the increment, so anything but 0 means another routine is
    // still inside. Once overlapped is true it stays true.
    auto enter = [&] { overlapped = overlapped || inside.fetch_add(1) != 0; };
    auto leave = [&] { inside.fetch_sub(1); };
    miniport.startIo = [&](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        enter();
        // One slot is enough because the next request is asked for in the timer routine, after
        // this one has been completed.
        current = srb;
        ScsiPortNotification(RequestTimerCall, ext, FakeMiniport::Timer, ULONG{200});
        leave();
        return TRUE;
    };
    miniport.timer = [&](PVOID ext) {
        enter();
        // The exchange empties the slot before Next lets another start routine fill it.
        Complete(ext, current.exchange(nullptr));
        Next(ext);
        leave();
    };

    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> senders;
    std::atomic<int> delivered{0};
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                standin::SystemBuffer memory(sizeof(SCSI_REQUEST_BLOCK));
                auto *srb = memory.as<SCSI_REQUEST_BLOCK>();
                adapter.Submit(srb, [&](PSCSI_REQUEST_BLOCK) { ++delivered; });
                // A failed ASSERT returns from this lambda only: that sender stops, the others go
                // on, and the delivered count then falls short of 4 * 25 = 100. The wait also
                // keeps memory alive until the request is back.
                ASSERT_TRUE(adapter.WaitFor(srb, 10'000'000));
            }
        });
    }
    // The threads use locals of this test by reference, so they must end before the counters are
    // read and the locals go away.
    for (auto &sender : senders) {
        sender.join();
    }
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(delivered, kThreads * kEach);
    EXPECT_TRUE(verifier.Findings().empty());
}

}  // namespace
}  // namespace bulkscsi::test
