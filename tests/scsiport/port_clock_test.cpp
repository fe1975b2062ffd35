// The port driver model on the world's one clock: in real time its timers run on the clock's
// own thread, beside the world's completions; moved by hand, what falls due on the clock runs
// at its own time before a timer due then or later.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/scsiport/port_fixture.h"

namespace bulkscsi::test {
namespace {

using std::chrono::microseconds;

// The miniport asks for its timer as it takes a request, and completes it from the timer.
void TimeEachRequest(FakeMiniport &miniport, ULONG delay, std::function<void()> onTimer)
{
    auto current = std::make_shared<PSCSI_REQUEST_BLOCK>(nullptr);
    miniport.startIo = [current, delay](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        *current = srb;
        ScsiPortNotification(RequestTimerCall, ext, FakeMiniport::Timer, delay);
        return TRUE;
    };
    miniport.timer = [current, onTimer = std::move(onTimer)](PVOID ext) {
        onTimer();
        Complete(ext, *current);
        Next(ext);
    };
}

TEST(PortClock, InRealTimeTheTimerRunsOnTheClocksOwnThread)
{
    MiniportOnClock<standin::RealTimeScheduler> world(standin::PortProfile::Ideal());
    auto &[verifier, miniport, clock, port, adapter] = world;
    std::atomic<std::thread::id> timerThread{};
    std::atomic<std::uint64_t> timerAt{0};
    TimeEachRequest(miniport, 1000, [&] {
        timerThread = std::this_thread::get_id();
        timerAt = port.Now();
    });
    std::atomic<std::thread::id> completionThread{};
    clock.Schedule(standin::Duration::zero(),
                   [&] { completionThread = std::this_thread::get_id(); });

    standin::SystemBuffer memory(sizeof(SCSI_REQUEST_BLOCK));
    auto *srb = memory.as<SCSI_REQUEST_BLOCK>();
    std::uint64_t submittedAt = port.Now();
    adapter.Submit(srb, nullptr);
    ASSERT_TRUE(adapter.WaitFor(srb, 10'000'000));

    EXPECT_EQ(timerThread.load(), completionThread.load())
        << "the port driver's timer has a thread of its own";
    EXPECT_NE(timerThread.load(), std::this_thread::get_id());
    EXPECT_GE(timerAt - submittedAt, 1000u) << "not before its due time on the one clock";
    EXPECT_TRUE(verifier.Findings().empty());
}

TEST(PortClock, MovedByHandWhatIsDueOnTheClockRunsAtItsTimeBeforeTheTimer)
{
    MiniportOnClock<standin::VirtualTimeScheduler> world(standin::PortProfile::Ideal());
    auto &[verifier, miniport, clock, port, adapter] = world;
    std::vector<std::string> ran;
    auto note = [&](const std::string &what) {
        ran.push_back(what + "@" + std::to_string(port.Now()));
    };
    TimeEachRequest(miniport, 2000, [&] { note("timer"); });
    clock.Schedule(microseconds(2000), [&] { note("due with the timer"); });
    clock.Schedule(microseconds(1500), [&] { note("due before"); });
    clock.Schedule(microseconds(2500), [&] { note("due after"); });

    standin::SystemBuffer memory(sizeof(SCSI_REQUEST_BLOCK));
    auto *srb = memory.as<SCSI_REQUEST_BLOCK>();
    adapter.Submit(srb, nullptr);
    port.Advance(3000);

    EXPECT_EQ(ran, (std::vector<std::string>{"due before@1500", "due with the timer@2000",
                                             "timer@2000", "due after@2500"}));
    EXPECT_EQ(port.Now(), 3000u);
    EXPECT_EQ(clock.Now(), standin::Time{microseconds(3000)}) << "one clock, not two";
    EXPECT_EQ(srb->SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(verifier.Findings().empty());
}

}  // namespace
}  // namespace bulkscsi::test
