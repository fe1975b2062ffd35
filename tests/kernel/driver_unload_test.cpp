// A plug-and-play driver with an unload routine is unloaded once its last device is deleted,
// even while a file object still holds that device, as on the platform; a request sent to the
// held device afterwards is a call into a driver that is gone, which the verifier reports.
#include <memory>
#include <string>

#include "platform/kernel/model.h"
#include "tests/kernel/interface_list.h"
#include "tests/kernel/scripted_device.h"
#include "tests/support/kernel_test.h"

namespace bulkscsi::test {
namespace {

constexpr GUID kClass = {0x4BD64700, 0x21BC, 0x11D5, {0x82, 0x56, 0xD8, 0x75, 0x5B, 0xCE, 0x67, 0x28}};

int unloads = 0;
VOID NTAPI CountUnload(PDRIVER_OBJECT) { ++unloads; }
NTSTATUS NTAPI NoAddDevice(PDRIVER_OBJECT, PDEVICE_OBJECT) { return STATUS_SUCCESS; }

class DriverUnloadTest : public KernelTest {
protected:
    // A device whose driver deletes it when it is removed, and answers every other request.
    void DeleteOnRemoval(ScriptedDevice &device)
    {
        auto answer = [](PDEVICE_OBJECT self, PIRP irp) {
            PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
            if (location->MajorFunction == IRP_MJ_PNP &&
                location->MinorFunction == IRP_MN_REMOVE_DEVICE) {
                IoDeleteDevice(self);
            }
            return standin::CompleteRequest(irp, STATUS_SUCCESS);
        };
        device.OnRequest(IRP_MJ_PNP, answer);
        device.driver()->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] =
            device.driver()->MajorFunction[IRP_MJ_PNP];
        device.driver()->MajorFunction[IRP_MJ_CLOSE] = device.driver()->MajorFunction[IRP_MJ_PNP];
    }

    PFILE_OBJECT Open(PDEVICE_OBJECT device)
    {
        PFILE_OBJECT file = OpenThroughInterface(device, kClass);
        EXPECT_NE(file, nullptr);
        return file;
    }

    NTSTATUS Send(PDEVICE_OBJECT device)
    {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK status{};
        PIRP irp = IoBuildDeviceIoControlRequest(0x22000C, device, nullptr, 0, nullptr, 0, TRUE,
                                                 &event, &status);
        return IofCallDriver(device, irp);
    }
};

// Only a driver with both an AddDevice and an unload routine goes with its last device; the
// others stay, and the device they keep for the file object still reaches them.
TEST_F(DriverUnloadTest, OnlyAPlugAndPlayDriverWithAnUnloadRoutineGoesWithItsLastDevice)
{
    struct Case {
        const char *what;
        bool addDevice;
        bool unload;
        bool unloaded;
    };
    for (const Case &c : {Case{"plug and play, unload routine", true, true, true},
                          Case{"no AddDevice", false, true, false},
                          Case{"no unload routine", true, false, false}}) {
        SCOPED_TRACE(c.what);
        unloads = 0;
        ScriptedDevice device;
        DeleteOnRemoval(device);
        device.driver()->DriverExtension->AddDevice = c.addDevice ? NoAddDevice : nullptr;
        device.driver()->DriverUnload = c.unload ? CountUnload : nullptr;
        PDEVICE_OBJECT held = device.get();
        PFILE_OBJECT file = Open(held);

        EXPECT_EQ(standin::SendPnpRequest(held, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(device.driver()->DeviceObject, nullptr) << "its last device is deleted";
        EXPECT_EQ(unloads, c.unloaded ? 1 : 0);
        EXPECT_EQ(Send(held), c.unloaded ? STATUS_NO_SUCH_DEVICE : STATUS_SUCCESS);
        ObfDereferenceObject(file);

        auto findings = TakeFindings();
        if (c.unloaded) {
            // The request, then the close of the file object: both call into the gone driver.
            ASSERT_EQ(findings.size(), 2u);
            for (const auto &finding : findings) {
                EXPECT_EQ(finding.rule, standin::Rule::CallIntoUnloadedDriver);
                EXPECT_NE(finding.object.find("device " + standin::DescribeAddress(held)),
                          std::string::npos)
                    << finding.object;
            }
        } else {
            EXPECT_TRUE(findings.empty());
        }
        EXPECT_EQ(unloads, c.unloaded ? 1 : 0) << "once, and not again when the driver object goes";
    }
}

// The last device may go with the close of the last file object on it: the driver is unloaded
// then, after its close routine has returned.
TEST_F(DriverUnloadTest, TheCloseThatDeletesTheLastDeviceUnloadsTheDriver)
{
    unloads = 0;
    ScriptedDevice device;
    device.OnRequest(IRP_MJ_CLOSE, [](PDEVICE_OBJECT self, PIRP irp) {
        NTSTATUS status = standin::CompleteRequest(irp, STATUS_SUCCESS);
        IoDeleteDevice(self);
        return status;
    });
    device.driver()->DriverExtension->AddDevice = NoAddDevice;
    device.driver()->DriverUnload = CountUnload;
    PFILE_OBJECT file = Open(device.get());
    EXPECT_EQ(unloads, 0);
    ObfDereferenceObject(file);
    EXPECT_EQ(unloads, 1);
    EXPECT_TRUE(TakeFindings().empty());
}

// A host driver destroyed while a file object still holds one of its devices is gone as well.
TEST_F(DriverUnloadTest, ARequestToAHeldDeviceOfADestroyedHostDriverIsReported)
{
    auto device = std::make_unique<ScriptedDevice>();
    PDEVICE_OBJECT held = device->get();
    PFILE_OBJECT file = Open(held);
    device.reset();
    EXPECT_EQ(Send(held), STATUS_NO_SUCH_DEVICE);
    auto findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::CallIntoUnloadedDriver);
    ObfDereferenceObject(file);
    findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u) << "the close of the file object is such a call too";
    EXPECT_EQ(findings[0].rule, standin::Rule::CallIntoUnloadedDriver);
}

}  // namespace
}  // namespace bulkscsi::test
