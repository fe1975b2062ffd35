/*
 * Plays the plug-and-play manager for the companion driver over the scripted bus. Construction
 * fills the driver object, Start attaches and starts the device, and Unplug removes it. The query
 * helpers read the bus's log of URBs, which Start clears once its own work is done.
 */
#include "tests/companion/companion_fixture.h"

#include "platform/kernel/model.h"

namespace bulkscsi::test {

CompanionTest::CompanionTest()
{
    UsbCompanionDriverEntry(driver_->get(), nullptr);
}

void CompanionTest::TearDown()
{
    // A test that never attached a device, or already called Unplug, gets no second removal.
    if (Device() != nullptr && !removed_) {
        Unplug();
    }
    // The driver goes before the bus whose PDO its device was attached to.
    driver_.reset();
    bus_.reset();
    KernelTest::TearDown();
}

NTSTATUS CompanionTest::Start()
{
    NTSTATUS status = standin::AddDevice(driver_->get(), bus_->Pdo());
    if (NT_SUCCESS(status)) {
        status = standin::SendPnpRequest(bus_->Pdo(), IRP_MN_START_DEVICE);
    }
    // A started device asks for the adapter driver's load; no adapter is installed here.
    standin::RunWorkItems();
    bus_->ForgetSeen();
    return status;
}

void CompanionTest::Unplug()
{
    standin::SendPnpRequest(bus_->Pdo(), IRP_MN_SURPRISE_REMOVAL);
    standin::SendPnpRequest(bus_->Pdo(), IRP_MN_REMOVE_DEVICE);
    removed_ = true;
}

PCOMPANION_EXTENSION CompanionTest::Extension() const
{
    return static_cast<PCOMPANION_EXTENSION>(driver_->get()->DeviceObject->DeviceExtension);
}

std::vector<std::pair<USHORT, USBD_PIPE_HANDLE>> CompanionTest::Urbs() const
{
    std::vector<std::pair<USHORT, USBD_PIPE_HANDLE>> story;
    for (const SeenUrb &urb : bus_->Seen()) {
        story.emplace_back(urb.function, urb.pipe);
    }
    return story;
}

Bytes CompanionTest::LastCbw() const
{
    Bytes cbw;
    for (const SeenUrb &urb : bus_->Seen()) {
        // The length of 31 bytes picks out a CBW from data on the same pipe; the last match wins,
        // and no match gives an empty result.
        if (urb.function == kBulk && urb.pipe == kBulkOutPipe && urb.sent.size() == 31) {
            cbw = urb.sent;
        }
    }
    return cbw;
}

}  // namespace bulkscsi::test
