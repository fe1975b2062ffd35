// Looking for the companion's device again once it has gone, where the plug-and-play manager's
// events meet the search: an interface that arrives after a running search has listed the
// interfaces is still looked at, and a device removed after the search (or the find routine)
// opened it, but before the adapter watched it, is let go of as if its removal had been told.
// The companion doubles hold one request of the search, so that each event lands in the
// moment it is about.
#include "contract/bulk_interface.h"
#include "tests/adapter/usbbridge/bridge_fixture.h"

namespace bulkscsi::test {
namespace {

class ReplugTest : public BridgeTest {
protected:
    // DriverEntry keeps the driver object that the registrations name.
    ReplugTest() : BridgeTest(standin::Timing::RealTime) { UsbKeepDriverObject(&adapterDriver); }

    // As the find routine does: the companion found, opened and watched.
    void Find(const CompanionDouble &companion)
    {
        PDEVICE_OBJECT device = nullptr;
        PFILE_OBJECT file = nullptr;
        ASSERT_TRUE(GetUsbDevObj(adapter, &device, &file));
        ASSERT_EQ(device, companion.Device());
        Serve(device, file);
    }

    // What the port driver's side does with no command out; TRUE once it serves a device found
    // again.
    bool TakeDeviceFoundAgain()
    {
        UCHAR units = 0;
        return UsbServeDeviceFoundAgain(adapter, &units) != FALSE;
    }

    DRIVER_OBJECT adapterDriver{};
};

// The search that the let-go starts lists only a device that then fails its probe; another
// stick arrives while that probe is under way. The search must look again, not leave the new
// stick unserved until some later arrival.
TEST_F(ReplugTest, InterfaceArrivingWhileASearchProbesIsLookedAtToo)
{
    CompanionDouble first;
    Find(first);
    CompanionDouble refused;
    refused.AnswerProbe(STATUS_UNSUCCESSFUL);
    refused.CompleteRequests(IOCTL_BULK_PROBE, {Finish::Held});

    RemoveCompanion(first, IRP_MN_SURPRISE_REMOVAL);
    ASSERT_TRUE(refused.WaitForHeld(1)) << "the search probes the device that was offered";
    CompanionDouble arrived;
    arrived.AnswerCommands(WriteStatus(CMD_STATUS_SUCCESS));
    refused.CompleteRequests(IOCTL_BULK_PROBE, {});
    refused.ReleaseHeld();
    standin::WaitUntilWorkIdle();

    EXPECT_EQ(standin::ReferencedFileObjects(refused.Device()), 0u);
    EXPECT_EQ(standin::ReferencedFileObjects(arrived.Device()), 1u)
        << "the stick that arrived during the search is opened";
    ASSERT_TRUE(TakeDeviceFoundAgain());
    EXPECT_EQ(RunCommand(), CMD_STATUS_SUCCESS);
    EXPECT_EQ(Commands(arrived), 1u);

    // The let-go looks at the device still offered, and refuses it again, before it goes.
    RemoveCompanion(arrived, IRP_MN_SURPRISE_REMOVAL);
    standin::WaitUntilWorkIdle();
    EXPECT_EQ(standin::ReferencedFileObjects(arrived.Device()), 0u);
    EXPECT_EQ(standin::ReferencedFileObjects(refused.Device()), 0u);
}

// The search has opened and probed the new stick and asks for its units when the stick is
// pulled out: the removal is told before the adapter has registered for it, and the removal
// that follows tells nothing more. The adapter must still let go of it, and serve the stick
// plugged in next.
TEST_F(ReplugTest, DeviceRemovedBeforeTheSearchWatchesItIsLetGo)
{
    CompanionDouble first;
    Find(first);
    CompanionDouble going;
    going.CompleteRequests(IOCTL_BULK_GET_LUN_COUNT, {Finish::Held});

    RemoveCompanion(first, IRP_MN_SURPRISE_REMOVAL);
    ASSERT_TRUE(going.WaitForHeld(1)) << "opened and probed, not yet watched";
    RemoveCompanion(going, IRP_MN_SURPRISE_REMOVAL);
    going.AnswerProbe(STATUS_DELETE_PENDING);  // what a removed companion answers
    going.CompleteRequests(IOCTL_BULK_GET_LUN_COUNT, {});
    going.ReleaseHeld();
    standin::WaitUntilWorkIdle();
    standin::SendPnpRequest(going.Device(), IRP_MN_REMOVE_DEVICE);

    EXPECT_EQ(standin::ReferencedFileObjects(going.Device()), 0u)
        << "the removed device is not held";
    EXPECT_FALSE(TakeDeviceFoundAgain());
    EXPECT_EQ(RunCommand(), CMD_STATUS_HARDWARE_ERROR);
    EXPECT_EQ(Commands(going), 0u);

    CompanionDouble next;
    standin::WaitUntilWorkIdle();
    EXPECT_EQ(standin::ReferencedFileObjects(next.Device()), 1u) << "the next stick is served";
    ASSERT_TRUE(TakeDeviceFoundAgain());
    RemoveCompanion(next, IRP_MN_SURPRISE_REMOVAL);
    EXPECT_EQ(standin::ReferencedFileObjects(next.Device()), 0u);
}

// The same moment at start-up: the find routine found the stick, and it is pulled out before
// the adapter registers for its removal.
TEST_F(ReplugTest, DeviceRemovedBeforeTheFindRoutineWatchesItIsLetGo)
{
    CompanionDouble going;
    PDEVICE_OBJECT device = nullptr;
    PFILE_OBJECT file = nullptr;
    ASSERT_TRUE(GetUsbDevObj(adapter, &device, &file));
    RemoveCompanion(going, IRP_MN_SURPRISE_REMOVAL);
    going.AnswerProbe(STATUS_DELETE_PENDING);
    Serve(device, file);
    standin::WaitUntilWorkIdle();

    EXPECT_EQ(standin::ReferencedFileObjects(going.Device()), 0u)
        << "the removed device is not held";
    EXPECT_EQ(RunCommand(), CMD_STATUS_HARDWARE_ERROR);
    EXPECT_EQ(Commands(going), 0u);
}

}  // namespace
}  // namespace bulkscsi::test
