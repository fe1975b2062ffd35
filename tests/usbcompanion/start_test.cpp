// The companion's plug-and-play life: what it reads and selects when its device starts, what it
// answers the probe and the unit count, and what removal leaves.
#include <gtest/gtest.h>

#include "platform/kernel/model.h"
#include "tests/usbcompanion/companion_fixture.h"

namespace bulkscsi::test {
namespace {

using StartTest = CompanionTest;

// Adds and starts the device in two separate steps instead of calling Start(), so that a probe can
// be sent in between and must be refused.
TEST_F(StartTest, StartReadsTheDescriptorsSelectsTheInterfaceAndAsksForTheUnits)
{
    NTSTATUS status = standin::AddDevice(driver_->get(), bus_->Pdo());
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(Device(), driver_->get()->DeviceObject) << "attached above the PDO";
    EXPECT_EQ(Request(IOCTL_BULK_PROBE, nullptr), STATUS_DEVICE_NOT_CONNECTED) << "not started yet";
    ASSERT_EQ(standin::SendPnpRequest(bus_->Pdo(), IRP_MN_START_DEVICE), STATUS_SUCCESS);

    std::vector<SeenUrb> seen = bus_->Seen();
    // CompanionConfigure sends these in a fixed order, ending with GET MAX LUN once the
    // configuration is selected. The 32 bytes asked for by the third come from the header's total
    // length: 9 for the configuration, 9 for the interface and 7 for each of two endpoints.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].descriptorType, USB_DEVICE_DESCRIPTOR_TYPE);
    EXPECT_EQ(seen[1].descriptorType, USB_CONFIGURATION_DESCRIPTOR_TYPE);
    EXPECT_EQ(seen[1].length, 9u) << "the header first";
    EXPECT_EQ(seen[2].length, 32u) << "then the whole of its total length";
    EXPECT_EQ(seen[3].function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(seen[3].configurationInterface, 0);
    EXPECT_EQ(seen[3].maximumTransferSize, 0x10000u) << "room for the adapter's largest command";
    EXPECT_EQ(seen[4].function, kClass);
    EXPECT_EQ(seen[4].request, 0xFE) << "GET MAX LUN";
    EXPECT_EQ(Request(IOCTL_BULK_PROBE, nullptr), STATUS_SUCCESS);
}

TEST_F(StartTest, StartEnablesAnInterfaceOfTheCompanionClassThatOpensToTheCompanion)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    PWSTR list = nullptr;
    // With flags 0 only enabled interfaces are listed. The list is a run of zero-terminated
    // strings, and RtlInitUnicodeString stops at the first terminator, so the first name is the
    // one opened.
    ASSERT_EQ(IoGetDeviceInterfaces(&GUID_CLASS_I82930_BULK, nullptr, 0, &list), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, list);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT opened = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, COMPANION_DESIRED_ACCESS, &file, &opened), STATUS_SUCCESS);
    EXPECT_EQ(opened, Device());
    // IoGetDeviceObjectPointer references the file object, not the device object, so only the file
    // is released.
    ObfDereferenceObject(file);
    ExFreePool(list);
}

TEST_F(StartTest, UnitCountIsGetMaxLunPlusOne)
{
    struct Case {
        std::optional<std::uint8_t> maxLun;
        UCHAR count;
    };
    // 15 is the highest answer ReadMaxLun accepts and gives 16 units. A stall (nullopt) and 16
    // both fall back to a highest unit of 0, so start still succeeds and the count is 1.
    for (Case c : {Case{0, 1}, Case{1, 2}, Case{3, 4}, Case{15, 16}, Case{std::nullopt, 1}, Case{16, 1}}) {
        SCOPED_TRACE(c.maxLun ? std::to_string(*c.maxLun) : std::string("stall"));
        bus_ = std::make_unique<ScriptedBus>();
        driver_ = std::make_unique<standin::HostDriver>();
        UsbCompanionDriverEntry(driver_->get(), nullptr);
        // GET MAX LUN is sent while the device is being configured, so the answer must be in place
        // before Start.
        bus_->AnswerMaxLun(c.maxLun);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        UCHAR count[2] = {0, 0x77};
        EXPECT_EQ(Request(IOCTL_BULK_GET_LUN_COUNT, count), STATUS_SUCCESS);
        EXPECT_EQ(count[0], c.count);
        EXPECT_EQ(count[1], 0x77) << "only the first byte is the companion's";
        Unplug();
    }
}

TEST_F(StartTest, DeviceWithoutABulkOnlyInterfaceDoesNotStart)
{
    bus_ = std::make_unique<ScriptedBus>(BulkOnlyConfiguration(0xFF));
    EXPECT_FALSE(NT_SUCCESS(Start()));
    EXPECT_EQ(Request(IOCTL_BULK_PROBE, nullptr), STATUS_DEVICE_NOT_CONNECTED);
    UCHAR count[2] = {0, 0};
    EXPECT_EQ(Request(IOCTL_BULK_GET_LUN_COUNT, count), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(count[0], 0);
}

TEST_F(StartTest, ConfigurationWhoseDescriptorsRunPastTheirEndIsRefused)
{
    Bytes configuration = BulkOnlyConfiguration();
    // Offset 18 is the first endpoint's bLength, after 9 bytes of configuration and 9 of interface
    // descriptor. 18 + 40 = 58 runs past the 32 bytes read, so the walk returns FALSE although it
    // has already found a matching interface.
    configuration[18] = 40;  // an endpoint descriptor longer than what is left
    bus_ = std::make_unique<ScriptedBus>(configuration);
    EXPECT_FALSE(NT_SUCCESS(Start()));
    for (const SeenUrb &urb : bus_->Seen()) {
        EXPECT_NE(urb.function, URB_FUNCTION_SELECT_CONFIGURATION);
    }
}

// After the device goes, every request fails, a command with a hardware error in its record,
// and none reaches the bus; the device object stays for the adapter driver that holds it.
TEST_F(StartTest, AfterRemovalEveryRequestFailsWithoutReachingTheBus)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    PDEVICE_OBJECT companion = Device();
    Unplug();
    EXPECT_EQ(bus_->Pdo()->AttachedDevice, nullptr) << "detached from the PDO";
    EXPECT_EQ(driver_->get()->DeviceObject, companion) << "its device object stays";
    EXPECT_EQ(Request(IOCTL_BULK_PROBE, nullptr), STATUS_DEVICE_NOT_CONNECTED);
    Record({0x00, 0, 0, 0, 0, 0}, 0, 0);
    EXPECT_EQ(SendRecord(), STATUS_DEVICE_NOT_CONNECTED);
    // SendCmdToUsb ignores the status of a request it managed to send, so the failure must also
    // stand in the record, where a Status of zero would read as success.
    EXPECT_EQ(DeviceStatus(), CMD_STATUS_HARDWARE_ERROR);
    EXPECT_TRUE(bus_->Seen().empty());
    PWSTR list = nullptr;
    // With nothing enabled the call still hands back an allocated list, holding just the
    // terminator, which the test must free.
    IoGetDeviceInterfaces(&GUID_CLASS_I82930_BULK, nullptr, 0, &list);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], u'\0') << "its interface is disabled";
    ExFreePool(list);
}

TEST_F(StartTest, PowerRequestsGoDownToThePdo)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(standin::SendPowerRequest(bus_->Pdo(), IRP_MN_SET_POWER), STATUS_SUCCESS);
}

}  // namespace
}  // namespace bulkscsi::test
