// CallUsbIoCtrl: one internal request to the companion, answered at once or later, as the
// companion sees it, and when it cannot be built.
#include <thread>

#include "tests/adapter/usbbridge/bridge_fixture.h"
#include "contract/bulk_interface.h"

namespace bulkscsi::test {
namespace {

using CallTest = BridgeTest;

TEST_F(CallTest, AnsweredAtOnceGivesTheCallsStatusWithoutWaiting)
{
    // One success, one informational code (0x40000001, severity bits 01) and two errors: the
    // comparison is exact, so a call that folded them into plain success or failure would not
    // pass.
    for (NTSTATUS status : {STATUS_SUCCESS, NTSTATUS(0x40000001), STATUS_UNSUCCESSFUL,
                            STATUS_DEVICE_NOT_CONNECTED}) {
        SCOPED_TRACE(status);
        CompanionDouble companion;
        companion.AnswerProbe(status);
        // Taken afresh in each pass and compared as a difference, so waits begun earlier do not
        // matter.
        std::size_t waits = standin::WaitsBegun();
        EXPECT_EQ(CallUsbIoCtrl(companion.Device(), IOCTL_BULK_PROBE, nullptr), status);
        EXPECT_EQ(standin::WaitsBegun(), waits) << "a request completed at once needs no wait";
    }
}

// The status comes from the status block that completion wrote, not from the STATUS_PENDING
// that the call gave back.
TEST_F(CallTest, PendingGivesTheStatusStoredAtCompletion)
{
    for (NTSTATUS status : {STATUS_SUCCESS, STATUS_DEVICE_NOT_CONNECTED}) {
        // A delayed request completes by itself after the 20 ms given below; a held one stays open
        // until the test releases it.
        for (Finish finish : {Finish::Delayed, Finish::Held}) {
            SCOPED_TRACE(testing::Message() << "status " << status << ", finish " << int(finish));
            CompanionDouble companion;
            companion.CompleteRequests(IOCTL_BULK_SEND_COMMAND, {finish, std::chrono::milliseconds(20), status});
            // The test's thread is blocked inside the call while the request is held, so the
            // release has to come from another thread. It first waits for the request to arrive,
            // so as not to release before there is anything held. In the delayed case the thread
            // ends at once.
            std::thread releaser([&] {
                if (finish == Finish::Held) {
                    ASSERT_TRUE(companion.WaitForHeld(1));
                    companion.ReleaseHeld();
                }
            });
            std::size_t waits = standin::WaitsBegun();
            EXPECT_EQ(
                CallUsbIoCtrl(companion.Device(), IOCTL_BULK_SEND_COMMAND, &adapter->Command),
                status);
            EXPECT_EQ(standin::WaitsBegun(), waits + 1);
            // The thread uses this pass's companion and finish by reference, so it must end before
            // they go out of scope; destroying a thread still joinable would also terminate the
            // program.
            releaser.join();
        }
    }
}

TEST_F(CallTest, CompanionSeesAnInternalRequestWithTheCodeAndThePointer)
{
    UCHAR count[2] = {};
    // Values other than zero, so that the record the companion saw can be told from a blank one.
    adapter->Command.Lun = 1;
    adapter->Command.Cdb[0] = 0x28;
    struct Case {
        ULONG code;
        PVOID argument;
    };
    // A null pointer, a local buffer and the adapter's own record: each must arrive as the same
    // address.
    for (Case c : {Case{IOCTL_BULK_PROBE, nullptr}, Case{IOCTL_BULK_GET_LUN_COUNT, count},
                   Case{IOCTL_BULK_SEND_COMMAND, &adapter->Command}}) {
        SCOPED_TRACE(c.code);
        CompanionDouble companion;
        // The status is ignored here; only what reached the companion matters.
        CallUsbIoCtrl(companion.Device(), c.code, c.argument);
        auto requests = companion.Requests();
        // Stops the test before an empty list is indexed.
        ASSERT_EQ(requests.size(), 1u);
        const ReceivedRequest &seen = requests[0];
        EXPECT_EQ(seen.majorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
        EXPECT_EQ(seen.ioControlCode, c.code);
        EXPECT_EQ(seen.argument1, c.argument);
        EXPECT_EQ(seen.inputBufferLength, 0u);
        // Argument1 takes the place of the output length; nothing else was written there.
        EXPECT_EQ(seen.outputBufferLength,
                  static_cast<ULONG>(reinterpret_cast<uintptr_t>(c.argument)));
        if (c.code == IOCTL_BULK_SEND_COMMAND) {
            ASSERT_TRUE(seen.command.has_value());
            EXPECT_EQ(seen.command->Lun, 1);
            EXPECT_EQ(seen.command->Cdb[0], 0x28);
        }
    }
}

TEST_F(CallTest, RequestThatCannotBeBuiltIsNotSent)
{
    CompanionDouble companion;
    // Armed after the companion is set up and directly before the call, so that the call's own
    // request is the one that fails to build.
    standin::FailNextIrpBuild();
    EXPECT_EQ(CallUsbIoCtrl(companion.Device(), IOCTL_BULK_PROBE, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(companion.Requests().empty());
}

}  // namespace
}  // namespace bulkscsi::test
