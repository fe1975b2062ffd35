// The companion's plug-and-play life: what it reads and selects when its device starts, what it
// answers the probe and the unit count, and what removal leaves.
#include <gtest/gtest.h>

#include "platform/kernel/model.h"
#include "tests/companion/companion_fixture.h"

namespace bulkscsi::test {
namespace {

using StartTest = CompanionTest;

TEST_F(StartTest, StartReadsTheDescriptorsSelectsTheInterfaceAndAsksForTheUnits)
{
    NTSTATUS status = standin::AddDevice(driver_->get(), bus_->Pdo());
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(Device(), driver_->get()->DeviceObject) << "attached above the PDO";
    EXPECT_EQ(Request(IOCTL_BULK_PROBE, nullptr), STATUS_DEVICE_NOT_CONNECTED) << "not started yet";
    ASSERT_EQ(standin::SendPnpRequest(bus_->Pdo(), IRP_MN_START_DEVICE), STATUS_SUCCESS);

    std::vector<SeenUrb> seen = bus_->Seen();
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
    standin::RunWorkItems();
}

// The adapter driver may not be loaded yet: a started device asks for its service's load, once,
// from a worker thread after the start request has completed; a device that did not start does
// not ask.
NTSTATUS NTAPI CountedAdapterEntry(PDRIVER_OBJECT, PUNICODE_STRING RegistryPath)
{
    const std::u16string path(RegistryPath->Buffer, RegistryPath->Length / sizeof(WCHAR));
    return path == u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\bulkscsi"
               ? STATUS_SUCCESS
               : STATUS_OBJECT_NAME_NOT_FOUND;
}

TEST_F(StartTest, StartedDeviceAsksForTheAdapterDriversLoad)
{
    DRIVER_OBJECT adapter{};
    standin::InstallService(u"BulkScsi", CountedAdapterEntry, &adapter);
    ASSERT_EQ(standin::AddDevice(driver_->get(), bus_->Pdo()), STATUS_SUCCESS);
    ASSERT_EQ(standin::SendPnpRequest(bus_->Pdo(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(standin::Service(u"bulkscsi")->loadsAsked, 0u) << "not inside the start request";
    ASSERT_EQ(standin::QueuedWorkItems().size(), 1u);
    EXPECT_EQ(standin::QueuedWorkItems()[0].queue, DelayedWorkQueue);
    EXPECT_EQ(standin::RunWorkItems(), 1u);
    const auto service = standin::Service(u"bulkscsi");
    EXPECT_EQ(service->loadsAsked, 1u);
    EXPECT_TRUE(service->loaded) << "entered with the service's registry path";
    EXPECT_EQ(standin::OutstandingPool(standin::kIoWorkItemTag).blocks, 0u) << "the item is freed";
}

TEST_F(StartTest, DeviceThatDoesNotStartAsksForNoLoad)
{
    DRIVER_OBJECT adapter{};
    standin::InstallService(u"bulkscsi", CountedAdapterEntry, &adapter);
    bus_ = std::make_unique<ScriptedBus>(BulkOnlyConfiguration(0xFF));
    EXPECT_FALSE(NT_SUCCESS(Start()));
    EXPECT_EQ(standin::Service(u"bulkscsi")->loadsAsked, 0u);
}

TEST_F(StartTest, StartEnablesAnInterfaceOfTheCompanionClassThatOpensToTheCompanion)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    PWSTR list = nullptr;
    ASSERT_EQ(IoGetDeviceInterfaces(&GUID_CLASS_I82930_BULK, nullptr, 0, &list), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, list);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT opened = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, COMPANION_DESIRED_ACCESS, &file, &opened), STATUS_SUCCESS);
    EXPECT_EQ(opened, Device());
    ObfDereferenceObject(file);
    ExFreePool(list);
}

TEST_F(StartTest, UnitCountIsGetMaxLunPlusOne)
{
    struct Case {
        std::optional<std::uint8_t> maxLun;
        UCHAR count;
    };
    for (Case c : {Case{0, 1}, Case{1, 2}, Case{3, 4}, Case{15, 16}, Case{std::nullopt, 1}, Case{16, 1}}) {
        SCOPED_TRACE(c.maxLun ? std::to_string(*c.maxLun) : std::string("stall"));
        bus_ = std::make_unique<ScriptedBus>();
        driver_ = std::make_unique<standin::HostDriver>();
        UsbCompanionDriverEntry(driver_->get(), nullptr);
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

// A configuration the companion cannot drive soundly is refused before it is selected, and the
// debug output says why.
TEST_F(StartTest, ConfigurationWithoutAUsableBulkPairIsRefusedWithWhy)
{
    struct Case {
        const char *name;
        std::vector<std::pair<std::size_t, std::uint8_t>> changes;  // byte, value
        Bytes appended;  // descriptors after the interface's
        const char *why;
    };
    const Bytes vendorFirst{9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0, 7, 5, 0x83, 2, 0x00, 0x02, 0,
                            7, 5, 0x04, 2, 0x00, 0x02, 0};
    const std::vector<Case> cases{
        {"an endpoint descriptor longer than what is left", {{18, 40}}, {}, "runs past the configuration's end"},
        {"bulk-in with wMaxPacketSize 0", {{22, 0}, {23, 0}}, {}, "no bulk-in and bulk-out endpoint"},
        {"bulk-out with only the extra-transaction bits", {{29, 0}, {30, 0x18}}, {}, "no bulk-in and bulk-out"},
        {"two bulk-in endpoints", {{27, 0x82}}, {}, "no bulk-in and bulk-out endpoint"},
        {"an interrupt endpoint for bulk-in", {{21, 3}}, {}, "no bulk-in and bulk-out endpoint"},
        {"one endpoint fewer than the interface names", {{13, 3}}, {}, "another number of endpoints"},
        {"a vendor interface, then the same setting described again as bulk-only", {{14, 0xFF}, {2, 55}},
         vendorFirst, "no Bulk-Only mass-storage interface"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes configuration = BulkOnlyConfiguration();
        for (auto [at, value] : c.changes) {
            configuration[at] = value;
        }
        configuration.insert(configuration.end(), c.appended.begin(), c.appended.end());
        bus_ = std::make_unique<ScriptedBus>(configuration);
        driver_ = std::make_unique<standin::HostDriver>();
        UsbCompanionDriverEntry(driver_->get(), nullptr);
        std::size_t said = standin::DebugOutput().size();
        NTSTATUS status = standin::AddDevice(driver_->get(), bus_->Pdo());
        ASSERT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(standin::SendPnpRequest(bus_->Pdo(), IRP_MN_START_DEVICE), STATUS_NOT_SUPPORTED);
        for (const SeenUrb &urb : bus_->Seen()) {
            EXPECT_NE(urb.function, URB_FUNCTION_SELECT_CONFIGURATION);
        }
        std::vector<std::string> lines = standin::DebugOutput();
        EXPECT_EQ(lines.size(), said + 1) << "one line says why";
        const std::string told = lines.size() > said ? lines.back() : std::string();
        EXPECT_EQ(told.rfind("bulkusb: the device is not started: ", 0), 0u) << told;
        EXPECT_NE(told.find(c.why), std::string::npos) << told;
        Unplug();
    }
}

// After a surprise removal every request fails as a removed device's (STATUS_DELETE_PENDING),
// a command also with a hardware error in its record, none reaches the bus, and the adapter
// driver stops finding the device.
TEST_F(StartTest, AfterSurpriseRemovalEveryRequestFailsWithoutReachingTheBus)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(standin::SendPnpRequest(bus_->Pdo(), IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    EXPECT_EQ(Request(IOCTL_BULK_PROBE, nullptr), STATUS_DELETE_PENDING);
    UCHAR count[2] = {0, 0};
    EXPECT_EQ(Request(IOCTL_BULK_GET_LUN_COUNT, count), STATUS_DELETE_PENDING);
    EXPECT_EQ(count[0], 0);
    Record({0x00, 0, 0, 0, 0, 0}, 0, 0);
    EXPECT_EQ(SendRecord(), STATUS_DELETE_PENDING);
    EXPECT_EQ(DeviceStatus(), CMD_STATUS_HARDWARE_ERROR);
    EXPECT_TRUE(bus_->Seen().empty());
    PWSTR list = nullptr;
    IoGetDeviceInterfaces(&GUID_CLASS_I82930_BULK, nullptr, 0, &list);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], u'\0') << "its interface is disabled";
    ExFreePool(list);
}

// An unload routine that counts its calls, around the companion's own.
int companionUnloads = 0;
VOID NTAPI CountedUnload(PDRIVER_OBJECT driver)
{
    ++companionUnloads;
    CompanionUnload(driver);
}

// Removal takes the companion's device off the stack, but an open of it (the adapter driver's)
// keeps it, and so the driver, which the platform unloads with its last device: requests that
// still come fail as a removed device's, each completed once, and the close of that last open
// deletes the device and lets the driver go.
TEST_F(StartTest, RemovalKeepsTheDeviceAndTheDriverUntilTheLastOpenCloses)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    companionUnloads = 0;
    driver_->get()->DriverUnload = CountedUnload;
    PWSTR list = nullptr;
    IoGetDeviceInterfaces(&GUID_CLASS_I82930_BULK, nullptr, 0, &list);
    ASSERT_NE(list, nullptr);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, list);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT opened = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&link, 0x1F03FF, &file, &opened), STATUS_SUCCESS);
    ASSERT_EQ(opened, Device());

    Unplug();
    EXPECT_EQ(bus_->Pdo()->AttachedDevice, nullptr) << "detached from the PDO";
    EXPECT_EQ(driver_->get()->DeviceObject, opened) << "not deleted while open";
    EXPECT_EQ(companionUnloads, 0) << "the driver stays while its device does";
    EXPECT_EQ(Extension()->State, CompanionRemoved);
    Record({0x00, 0, 0, 0, 0, 0}, 0, 0);
    EXPECT_EQ(SendRecord(), STATUS_DELETE_PENDING);
    EXPECT_EQ(DeviceStatus(), CMD_STATUS_HARDWARE_ERROR);
    EXPECT_EQ(Request(IOCTL_BULK_PROBE, nullptr), STATUS_DELETE_PENDING);
    EXPECT_EQ(standin::OutstandingIrps(), 0u) << "each request completed";
    PFILE_OBJECT another = nullptr;
    PDEVICE_OBJECT anotherDevice = nullptr;
    EXPECT_EQ(IoGetDeviceObjectPointer(&link, 0x1F03FF, &another, &anotherDevice),
              STATUS_OBJECT_NAME_NOT_FOUND)
        << "no new open of a removed device";
    ExFreePool(list);

    EXPECT_EQ(ObfDereferenceObject(file), 0);
    EXPECT_EQ(driver_->get()->DeviceObject, nullptr) << "deleted by the last close";
    EXPECT_EQ(standin::ReferencedFileObjects(opened), 0u);
    EXPECT_EQ(companionUnloads, 1) << "unloaded with its last device";
    EXPECT_TRUE(TakeFindings().empty());
}

// A removal with no open left deletes the device at once, and the driver goes with it.
TEST_F(StartTest, RemovalWithNoOpenDeletesTheDeviceAndUnloadsTheDriver)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    companionUnloads = 0;
    driver_->get()->DriverUnload = CountedUnload;
    Unplug();
    EXPECT_EQ(driver_->get()->DeviceObject, nullptr);
    EXPECT_EQ(companionUnloads, 1);
}

TEST_F(StartTest, PowerRequestsGoDownToThePdo)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(standin::SendPowerRequest(bus_->Pdo(), IRP_MN_SET_POWER), STATUS_SUCCESS);
}

}  // namespace
}  // namespace bulkscsi::test
