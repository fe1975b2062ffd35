// The hand-over when the companion's device goes: told that the removal is complete, the adapter
// waits for the call under way, then lets go of its registration and its file object; no later
// command reaches the companion, and each ends as a hardware error. A query or a cancelled
// removal changes nothing.
#include <atomic>
#include <chrono>
#include <thread>

#include "contract/bulk_interface.h"
#include "tests/adapter/usbbridge/bridge_fixture.h"

namespace bulkscsi::test {
namespace {

class RemovalTest : public BridgeTest {
protected:
    // DriverEntry keeps the driver object that the registration names.
    RemovalTest() : BridgeTest(standin::Timing::RealTime) { UsbKeepDriverObject(&adapterDriver); }

    // As the find routine does: the companion found, opened and watched.
    void Find()
    {
        PDEVICE_OBJECT device = nullptr;
        PFILE_OBJECT file = nullptr;
        ASSERT_TRUE(GetUsbDevObj(adapter, &device, &file));
        ASSERT_EQ(device, companion.Device());
        Serve(device, file);
        companion.CompleteRequests(IOCTL_BULK_SEND_COMMAND, {Finish::AtOnce, {}, STATUS_SUCCESS});
        companion.AnswerCommands(WriteStatus(CMD_STATUS_SUCCESS));
    }

    void Remove(UCHAR minorFunction) { RemoveCompanion(companion, minorFunction); }

    DRIVER_OBJECT adapterDriver{};
    CompanionDouble companion;
};

TEST_F(RemovalTest, RemovalWaitsForTheCallUnderWayAndNoLaterCommandReachesTheCompanion)
{
    Find();
    companion.CompleteRequests(IOCTL_BULK_SEND_COMMAND, {Finish::Held});
    adapter->Command = USB_COMMAND_BLOCK{};
    QueueCommand();
    ASSERT_TRUE(companion.WaitForHeld(1));

    std::atomic<bool> removed{false};
    std::thread plugAndPlay([&] {
        Remove(IRP_MN_SURPRISE_REMOVAL);
        removed = true;
    });
    // The worker waits for its request, and the callback for the worker.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (standin::BlockedWaits() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(removed) << "the removal waits while the companion holds the command";
    EXPECT_EQ(standin::ReferencedFileObjects(companion.Device()), 1u);

    companion.ReleaseHeld();
    plugAndPlay.join();
    standin::WaitUntilWorkIdle();
    EXPECT_EQ(standin::ReferencedFileObjects(companion.Device()), 0u) << "let go once it ended";

    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(RunCommand(), CMD_STATUS_HARDWARE_ERROR);
    }
    EXPECT_EQ(Commands(companion), 1u) << "only the command that was under way reached the companion";
    standin::SendPnpRequest(companion.Device(), IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(standin::ReferencedFileObjects(companion.Device()), 0u) << "nothing let go twice";
}

// A planned removal that is cancelled, and the queries before it, leave the adapter serving.
TEST_F(RemovalTest, QueryAndCancelledRemovalLeaveTheDeviceServing)
{
    Find();
    standin::SendPnpRequest(companion.Device(), IRP_MN_QUERY_REMOVE_DEVICE);
    standin::SendPnpRequest(companion.Device(), IRP_MN_CANCEL_REMOVE_DEVICE);
    EXPECT_EQ(standin::ReferencedFileObjects(companion.Device()), 1u);
    EXPECT_EQ(RunCommand(), CMD_STATUS_SUCCESS);
    EXPECT_EQ(Commands(companion), 1u);

    standin::SendPnpRequest(companion.Device(), IRP_MN_QUERY_REMOVE_DEVICE);
    Remove(IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(standin::ReferencedFileObjects(companion.Device()), 0u) << "let go once removed";
    EXPECT_EQ(RunCommand(), CMD_STATUS_HARDWARE_ERROR);
    EXPECT_EQ(Commands(companion), 1u);
}

}  // namespace
}  // namespace bulkscsi::test
