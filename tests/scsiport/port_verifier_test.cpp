// The port driver model's verifier: each broken rule of the miniport's contract is reported,
// naming the rule and the SRB.
#include <thread>
#include <utility>
#include <vector>

#include "tests/scsiport/port_fixture.h"

namespace bulkscsi::test {
namespace {

using standin::Rule;

// Each test gives the fake miniport routines that break one rule, runs them through the adapter,
// and then looks for that rule among the verifier's findings; the first test breaks none and is
// the control. Complete and Next send the miniport's notifications, and what matters is where they
// are called: inside a routine, after it, in a nested one or on another thread. A broken rule is a
// recorded finding, so the test carries on and can check what follows.
class PortVerifierTest : public PortTest {};

TEST_F(PortVerifierTest, KeepingTheContractReportsNothing)
{
    miniport.startIo = [](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        Complete(ext, srb);
        Next(ext);
        return TRUE;
    };
    Srb a, b;
    adapter.Submit(a.get(), nullptr);
    adapter.Submit(b.get(), nullptr);
    // The wait is for b alone: b is handed over only after the Next that follows a's completion,
    // so its end covers both requests.
    EXPECT_TRUE(adapter.WaitFor(b.get()));
    EXPECT_TRUE(verifier.Findings().empty());
}

TEST_F(PortVerifierTest, SrbCompletedTwiceInOneRoutine)
{
    miniport.startIo = [](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        Complete(ext, srb);
        Complete(ext, srb);
        return TRUE;
    };
    Srb a;
    adapter.StartIo(a.get());
    // ASSERT, since the lines below index the first finding. The exact count also shows that the
    // second Complete gives one finding and no follow-up.
    ASSERT_EQ(verifier.Findings().size(), 1u);
    EXPECT_EQ(verifier.Findings()[0].rule, Rule::SrbCompletedTwice);
    EXPECT_NE(verifier.Findings()[0].object.find("SRB 0x"), std::string::npos)
        << "the finding names the SRB: " << verifier.Findings()[0].object;
}

TEST_F(PortVerifierTest, SrbCompletedAgainByALaterRoutine)
{
    PSCSI_REQUEST_BLOCK kept = nullptr;
    miniport.startIo = [&](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        kept = srb;
        Complete(ext, srb);
        Next(ext);
        return TRUE;
    };
    // The timer completes the SRB that startIo kept and had already completed, so the verifier
    // must remember a completion after the routine that made it has returned.
    miniport.timer = [&](PVOID ext) { Complete(ext, kept); };
    Srb a;
    adapter.StartIo(a.get());
    adapter.CallTimer(FakeMiniport::Timer);
    EXPECT_TRUE(Saw(Rule::SrbCompletedTwice));
}

TEST_F(PortVerifierTest, SrbCompletedThatTheMiniportWasNotGiven)
{
    Srb stranger;
    miniport.startIo = [&](PVOID ext, PSCSI_REQUEST_BLOCK) {
        Complete(ext, stranger.get());
        return TRUE;
    };
    Srb a;
    adapter.StartIo(a.get());
    EXPECT_TRUE(Saw(Rule::SrbCompletedNotGiven));
}

TEST_F(PortVerifierTest, NextRequestGivenTwiceForOneRequest)
{
    miniport.startIo = [](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        Complete(ext, srb);
        // The first Next is the one this request allows; the second comes with no new request
        // handed over in between.
        Next(ext);
        Next(ext);
        return TRUE;
    };
    Srb a;
    adapter.StartIo(a.get());
    EXPECT_TRUE(Saw(Rule::NextRequestTwice));
}

TEST_F(PortVerifierTest, SrbTouchedAfterRequestComplete)
{
    miniport.startIo = [](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        Complete(ext, srb);
        srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
        Next(ext);
        return TRUE;
    };
    Srb a;
    adapter.StartIo(a.get());
    EXPECT_TRUE(Saw(Rule::SrbTouchedAfterCompletion));
}

TEST_F(PortVerifierTest, NotificationFromOutsideAMiniportRoutine)
{
    Srb a;
    adapter.StartIo(a.get());
    // StartIo has returned, so no miniport routine is running when this notification arrives.
    Complete(adapter.Extension(), a.get());  // as a worker thread would
    EXPECT_TRUE(Saw(Rule::NotificationOutsideRoutine));
}

TEST_F(PortVerifierTest, NotificationFromAnotherThreadWhileARoutineRuns)
{
    miniport.startIo = [](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        std::thread worker([&] { Complete(ext, srb); });
        // The join keeps startIo running until the worker has notified, so the calling thread is
        // all that is wrong here. It also keeps the captured locals alive.
        worker.join();
        return TRUE;
    };
    Srb a;
    adapter.StartIo(a.get());
    EXPECT_TRUE(Saw(Rule::NotificationOutsideRoutine))
        << "only the thread running the routine may notify";
}

TEST_F(PortVerifierTest, RoutineEnteredFromInsideAnotherAndItsCompletionWaitsForTheOuter)
{
    bool outerReturned = false;
    miniport.timer = [](PVOID ext) { Next(ext); };
    miniport.startIo = [&](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        Complete(ext, srb);
        adapter.CallTimer(FakeMiniport::Timer);
        outerReturned = true;
        return TRUE;
    };
    Srb a;
    bool returnedAtDelivery = false;
    // The callback copies outerReturned at delivery. Had the completion been delivered when the
    // nested timer returned, the copy would be false.
    adapter.Submit(a.get(), [&](PSCSI_REQUEST_BLOCK) { returnedAtDelivery = outerReturned; });
    EXPECT_TRUE(Saw(Rule::RoutineEnteredWhileAnotherRuns));
    EXPECT_TRUE(returnedAtDelivery);
}

// A finding made inside a routine is reported once the routine has returned and the port
// driver holds no lock, so that whoever takes the finding may look at the adapter.
TEST_F(PortVerifierTest, FindingsInsideARoutineAreReportedAfterItReturned)
{
    bool returned = false;
    std::vector<std::pair<Rule, bool>> reported;
    std::vector<size_t> loggedAtReport;
    // The handler captures this test's locals by reference, so the previous one is put back before
    // they go out of scope.
    auto previous = standin::Verifier::SetHandler([&](const standin::VerifierFinding &finding) {
        reported.emplace_back(finding.rule, returned);
        loggedAtReport.push_back(adapter.Notifications().size());
    });
    miniport.startIo = [&](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        Complete(ext, srb);
        Complete(ext, srb);
        Next(ext);
        Next(ext);
        returned = true;
        return TRUE;
    };
    Srb a;
    adapter.StartIo(a.get());
    standin::Verifier::SetHandler(std::move(previous));
    EXPECT_EQ(reported, (std::vector<std::pair<Rule, bool>>{{Rule::SrbCompletedTwice, true},
                                                           {Rule::NextRequestTwice, true}}));
    // Two Completes and two Nexts make four notifications. A report made at the second Complete
    // would have found only two logged.
    EXPECT_EQ(loggedAtReport, (std::vector<size_t>{4, 4}));
}

TEST_F(PortVerifierTest, NotificationForAnUnknownExtension)
{
    int notAnExtension = 0;
    ScsiPortNotification(NextRequest, &notAnExtension, nullptr);
    EXPECT_TRUE(Saw(Rule::NotificationForUnknownExtension));
}

}  // namespace
}  // namespace bulkscsi::test
