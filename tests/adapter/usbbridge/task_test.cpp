// UsbTask on a system worker: the record goes to the companion, the done mark comes after the
// request has ended whatever its outcome, and the work context is freed.
#include <thread>

#include "tests/adapter/usbbridge/bridge_fixture.h"
#include "contract/bulk_interface.h"

namespace bulkscsi::test {
namespace {

class TaskTest : public BridgeTest {
protected:
    explicit TaskTest(standin::Timing timing = standin::Timing::HandDriven) : BridgeTest(timing) {}

    bool Done() { return (AtapiReadFlags(&adapter->Command) & CMD_FLAG_DONE) != 0; }
};

TEST_F(TaskTest, SendsTheAdaptersRecordAndFreesTheContext)
{
    CompanionDouble companion;
    Serve(companion.Device());
    QueueCommand();
    EXPECT_EQ(standin::OutstandingPool(WDM_POOL_TAG).blocks, 1u);
    ASSERT_EQ(standin::RunWorkItems(), 1u);
    auto requests = companion.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].ioControlCode, IOCTL_BULK_SEND_COMMAND);
    EXPECT_EQ(requests[0].argument1, &adapter->Command);
    EXPECT_EQ(standin::OutstandingPool(WDM_POOL_TAG).blocks, 0u);
}

TEST_F(TaskTest, DoneMarkKeepsTheOtherFlagsAndComesAfterTheSend)
{
    for (ULONG flags : {0x0u, 0x12u, 0x50u, 0x04u, 0x7FFFu, 0xFFFF7FFFu}) {
        SCOPED_TRACE(flags);
        CompanionDouble companion;
        Serve(companion.Device());
        adapter->Command.Flags = flags;
        QueueCommand();
        standin::RunWorkItems();
        EXPECT_EQ(adapter->Command.Flags, flags | CMD_FLAG_DONE);
        auto requests = companion.Requests();
        ASSERT_EQ(requests.size(), 1u);
        ASSERT_TRUE(requests[0].command.has_value());
        EXPECT_EQ(requests[0].command->Flags, flags) << "marked before the send";
    }
}

// A command's outcome is the code the companion wrote into Status, however the request ended;
// a request that failed with no code written ends as a hardware error, not as success.
TEST_F(TaskTest, OutcomeTravelsInStatusAndAFailedRequestIsNeverSuccess)
{
    struct Case {
        const char *what;
        Completion completion;
        CommandRun run;
        ULONG status;
    };
    const Case cases[] = {
        {"success", {Finish::AtOnce, {}, STATUS_SUCCESS}, WriteStatus(0x02), 0x02},
        {"failed at once", {Finish::AtOnce, {}, STATUS_UNSUCCESSFUL}, WriteStatus(0x20), 0x20},
        {"failed later", {Finish::Delayed, std::chrono::milliseconds(5), STATUS_DEVICE_NOT_CONNECTED},
         WriteStatus(0x10), 0x10},
        {"Status left as it was", {Finish::AtOnce, {}, STATUS_SUCCESS}, LeaveRecord(), 0x00},
        {"failed, Status left", {Finish::AtOnce, {}, STATUS_UNSUCCESSFUL}, LeaveRecord(), 0x80},
        {"failed later, Status left",
         {Finish::Delayed, std::chrono::milliseconds(5), STATUS_DEVICE_NOT_CONNECTED}, LeaveRecord(),
         0x80},
        {"warning, Status left", {Finish::AtOnce, {}, NTSTATUS(0x80000005)}, LeaveRecord(), 0x80},
        {"informational, Status left", {Finish::AtOnce, {}, NTSTATUS(0x40000000)}, LeaveRecord(), 0x00},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CompanionDouble companion;
        companion.CompleteRequests(IOCTL_BULK_SEND_COMMAND, c.completion);
        companion.AnswerCommands(c.run);
        Serve(companion.Device());
        adapter->Command = USB_COMMAND_BLOCK{};
        QueueCommand();
        standin::RunWorkItems();
        EXPECT_TRUE(Done());
        EXPECT_EQ(adapter->Command.Status, c.status);
    }
}

TEST_F(TaskTest, CommandThatNeverReachedTheCompanionIsAHardwareError)
{
    CompanionDouble companion;
    Serve(companion.Device());
    standin::FailNextIrpBuild();
    QueueCommand();
    standin::RunWorkItems();
    EXPECT_TRUE(Done());
    EXPECT_EQ(adapter->Command.Status, ULONG{CMD_STATUS_HARDWARE_ERROR});
    EXPECT_TRUE(companion.Requests().empty());
    EXPECT_EQ(standin::OutstandingPool(WDM_POOL_TAG).blocks, 0u);
}

class ThreadedTaskTest : public TaskTest {
protected:
    ThreadedTaskTest() : TaskTest(standin::Timing::RealTime) {}
};

// As the poll sees it: no mark while the companion holds the request; once the companion's
// thread has run the command, the mark shows with the Status and the data already in place.
TEST_F(ThreadedTaskTest, PollSeesTheMarkOnlyAfterTheCompanionFinished)
{
    standin::SystemBuffer buffer(4);
    UCHAR *data = buffer.data();
    adapter->Command.DataBuffer = static_cast<ULONG>(reinterpret_cast<uintptr_t>(data));
    adapter->Command.DataLength = 4;
    CompanionDouble companion;
    companion.CompleteRequests(IOCTL_BULK_SEND_COMMAND, {Finish::Held});
    companion.AnswerCommands(WriteData({1, 2, 3, 4}, 0x20));
    Serve(companion.Device());
    QueueCommand();
    ASSERT_TRUE(companion.WaitForHeld(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(Done()) << "the worker waits for as long as the companion holds the request";

    std::thread finisher([&] { companion.ReleaseHeld(); });
    while (!Done()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(adapter->Command.Status, 0x20u);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[3], 4);
    finisher.join();
    standin::WaitUntilWorkIdle();
    EXPECT_EQ(standin::OutstandingPool(WDM_POOL_TAG).blocks, 0u);
}

}  // namespace
}  // namespace bulkscsi::test
