// Opening a device by its interface's symbolic link name, what the device driver lets an open
// do, and the references on the file objects that opens give out.
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/runtime/adapter_lifetime.h"
#include "platform/kernel/model.h"
#include "tests/kernel/interface_list.h"
#include "tests/kernel/scripted_device.h"
#include "tests/support/kernel_test.h"

namespace bulkscsi::test {
namespace {

// Opens devices by the name EnableInterface returns and follows the file object from the open to
// its last release. Open wraps IoGetDeviceObjectPointer; when it succeeds, the caller holds one
// reference and gives it back with ObfDereferenceObject. One still held when the session ends is
// reported as a leak, unless it was taken inside an AdapterLifetimeScope on that scope's thread.
// InterfaceOpens, the log of attempts, and ReferencedFileObjects, the count for a device, show the
// model's side of the same events.
constexpr GUID kClass = {0x4BD64700, 0x21BC, 0x11D5, {0x82, 0x56, 0xD8, 0x75, 0x5B, 0xCE, 0x67, 0x28}};
// The same mask as in OpenThroughInterface. It must ask for more than FILE_ALL_ACCESS grants, or
// the access case in RefusedOpenGivesNothingBack would not be refused.
constexpr ACCESS_MASK kCompanionAccess = 0x1F03FF;

class OpenTest : public KernelTest {
protected:
    ScriptedDevice device;
    // Members are initialised in the order they are declared, so device has to stand before name,
    // which is made from it.
    std::u16string name = EnableInterface(device.get(), kClass);

    struct Opened {
        NTSTATUS status;
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
    };

    // On success the reference belongs to the caller. It is on the file object alone; the device
    // pointer comes without one of its own and is good for as long as the file object is held.
    Opened Open(const std::u16string &symbolicLink, ACCESS_MASK access = kCompanionAccess)
    {
        // The string borrows the characters of symbolicLink and copies none, which is enough for
        // the length of the call.
        UNICODE_STRING string;
        RtlInitUnicodeString(&string, symbolicLink.c_str());
        Opened opened{};
        opened.status = IoGetDeviceObjectPointer(&string, access, &opened.file, &opened.device);
        return opened;
    }
};

TEST_F(OpenTest, OpenGivesTheDeviceAndAReferencedFileObject)
{
    Opened opened = Open(name);
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    EXPECT_EQ(opened.device, device.get());
    ASSERT_NE(opened.file, nullptr);
    EXPECT_EQ(opened.file->Type, IO_TYPE_FILE);
    EXPECT_EQ(opened.file->DeviceObject, device.get());
    // One open makes one referenced file object on the device; the release at the end, which
    // returns the remaining count of 0, takes it back to none.
    EXPECT_EQ(standin::ReferencedFileObjects(device.get()), 1u);

    auto opens = standin::InterfaceOpens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].symbolicLink, name);
    EXPECT_EQ(opens[0].desiredAccess, kCompanionAccess);
    EXPECT_EQ(opens[0].status, STATUS_SUCCESS);

    EXPECT_EQ(ObfDereferenceObject(opened.file), 0);
    EXPECT_EQ(standin::ReferencedFileObjects(device.get()), 0u);
}

TEST_F(OpenTest, RefusedOpenGivesNothingBack)
{
    struct Case {
        const char *what;
        // Gets the name of a freshly enabled interface, sets up the refusal and returns the name
        // to open, which need not be the one it got.
        std::function<std::u16string(const std::u16string &)> arrange;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"unknown name", [](const std::u16string &) { return std::u16string(u"\\??\\NONE"); },
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"disabled interface",
         [](const std::u16string &n) {
             UNICODE_STRING link;
             RtlInitUnicodeString(&link, n.c_str());
             // The interface stays registered but disabled, and the open fails with the same
             // status as for a name that never existed.
             IoSetDeviceInterfaceState(&link, FALSE);
             return n;
         },
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"driver refuses every open",
         [](const std::u16string &n) {
             standin::RefuseInterfaceOpens(n, STATUS_DEVICE_NOT_CONNECTED);
             return n;
         },
         STATUS_DEVICE_NOT_CONNECTED},
        {"driver allows FILE_ALL_ACCESS only",
         [](const std::u16string &n) {
             // Open asks for kCompanionAccess by default, which goes beyond this limit, so the
             // open is denied.
             standin::LimitInterfaceAccess(n, FILE_ALL_ACCESS);
             return n;
         },
         STATUS_ACCESS_DENIED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new device for each case keeps the refusal arranged for one from reaching the next.
        ScriptedDevice other;
        std::u16string opened = c.arrange(EnableInterface(other.get(), kClass));
        Opened result = Open(opened);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.file, nullptr);
        EXPECT_EQ(result.device, nullptr);
        // Refused opens are logged too, even for an unknown name; the newest entry is the last.
        EXPECT_EQ(standin::InterfaceOpens().back().status, c.status);
    }
}

TEST_F(OpenTest, AccessWithinWhatTheDriverAllowsIsGranted)
{
    // The limit is exactly what Open asks for: equal access is still within it.
    standin::LimitInterfaceAccess(name, kCompanionAccess);
    Opened opened = Open(name);
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    ObfDereferenceObject(opened.file);
}

TEST_F(OpenTest, DereferenceBeyondZeroIsReported)
{
    Opened opened = Open(name);
    ObfDereferenceObject(opened.file);
    // The first release took the count from 1 to 0, so this one finds nothing left to give back.
    ObfDereferenceObject(opened.file);
    auto findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::DereferenceAtZero);
    // The file object is gone by now; its pointer serves only to print the address.
    EXPECT_EQ(findings[0].object, "object " + standin::DescribeAddress(opened.file));
}

TEST_F(OpenTest, DereferenceOfAnObjectNeverReferencedIsReported)
{
    // No open ever gave out a reference to this device object, so the finding has a different rule
    // from that of a count already at zero.
    ObfDereferenceObject(device.get());
    auto findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::DereferenceOfUnknownObject);
}

TEST_F(OpenTest, ReferenceLeftIsReportedAtTeardown)
{
    Opened opened = Open(name);
    session_.End();
    auto findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::ReferenceLeaked);
    // The name is narrowed character by character, which keeps the text intact as long as it is
    // ASCII.
    EXPECT_EQ(findings[0].object, "file object " + standin::DescribeAddress(opened.file) + " on " +
                                      std::string(name.begin(), name.end()) + ": 1 reference");
}

// The driver deletes its device while a file object still holds it: the device object stays
// valid memory for the holder and requests still reach its driver, which is loaded, but no open
// finds it again. The release at the end lets it go.
TEST_F(OpenTest, DeletedDeviceStillReachesItsDriverWhileAFileObjectHoldsIt)
{
    ScriptedDevice going;
    int requests = 0;
    going.OnRequest(IRP_MJ_INTERNAL_DEVICE_CONTROL, [&](PDEVICE_OBJECT, PIRP irp) {
        ++requests;
        return standin::CompleteRequest(irp, STATUS_DELETE_PENDING);
    });
    std::u16string goingName = EnableInterface(going.get(), kClass);
    Opened opened = Open(goingName);
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    // The name was taken and the file object opened before this, because the deleted device can't
    // be opened any more.
    IoDeleteDevice(going.get());

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    PIRP irp = IoBuildDeviceIoControlRequest(0x22000C, opened.device, nullptr, 0, nullptr, 0,
                                             TRUE, &event, &status);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IofCallDriver(opened.device, irp), STATUS_DELETE_PENDING);
    EXPECT_EQ(requests, 1) << "the driver answered";
    // The held file object keeps the device usable, but not its name: a new open is refused as if
    // the interface didn't exist.
    EXPECT_EQ(Open(goingName).status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(TakeFindings().empty()) << "sending to a device one holds is no fault";

    EXPECT_EQ(ObfDereferenceObject(opened.file), 0);
    EXPECT_EQ(standin::ReferencedFileObjects(opened.device), 0u);
}

// An open is the driver's to refuse: its IRP_MJ_CREATE answer is the open's, and a refused open
// holds nothing. The last release of an accepted one closes it (IRP_MJ_CLOSE), once.
TEST_F(OpenTest, OpenAndLastReleaseReachTheDriverAsCreateAndClose)
{
    for (NTSTATUS answer : {STATUS_SUCCESS, STATUS_ACCESS_DENIED}) {
        SCOPED_TRACE(answer);
        ScriptedDevice driver;
        std::vector<UCHAR> seen;
        // One handler serves both functions. It gives the answer under test to the create and lets
        // a close succeed.
        auto record = [&](PDEVICE_OBJECT, PIRP irp) {
            UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
            seen.push_back(major);
            return standin::CompleteRequest(irp, major == IRP_MJ_CREATE ? answer : STATUS_SUCCESS);
        };
        driver.OnRequest(IRP_MJ_CREATE, record);
        // Copies the create entry of the driver's dispatch table to the close entry, so that both
        // requests arrive at the recording handler.
        driver.driver()->MajorFunction[IRP_MJ_CLOSE] = driver.driver()->MajorFunction[IRP_MJ_CREATE];
        Opened opened = Open(EnableInterface(driver.get(), kClass));
        EXPECT_EQ(opened.status, answer);
        EXPECT_EQ(standin::ReferencedFileObjects(driver.get()), NT_SUCCESS(answer) ? 1u : 0u);
        if (NT_SUCCESS(answer)) {
            ObfDereferenceObject(opened.file);
            EXPECT_EQ(seen, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLOSE}));
        } else {
            // A refused open never became a file object to release, so no close follows the
            // create.
            EXPECT_EQ(seen, (std::vector<UCHAR>{IRP_MJ_CREATE}));
        }
    }
}

// What a find routine opens and keeps is the adapter's for its life: no leak at the end, but
// let go all the same. Another thread's open meanwhile is no find routine's.
TEST_F(OpenTest, ReferenceKeptByAFindRoutineIsNoLeak)
{
    Opened kept;
    {
        standin::AdapterLifetimeScope findRoutine;
        kept = Open(name);
        // This open falls within the scope in time but not on its thread, so it isn't excused and
        // has to be released here. The join keeps it inside the scope's life.
        std::thread([&] { ObfDereferenceObject(Open(name).file); }).join();
    }
    ASSERT_EQ(kept.status, STATUS_SUCCESS);
    // Opened after the scope has ended, for contrast: of the two references left, this is the one
    // reported.
    Opened leaked = Open(name);
    session_.End();
    auto findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::ReferenceLeaked);
    EXPECT_NE(findings[0].object.find(standin::DescribeAddress(leaked.file)), std::string::npos);
    // Both file objects are released by the end of the session, the excused one as well as the
    // leaked one.
    EXPECT_EQ(standin::ReferencedFileObjects(device.get()), 0u);
}

TEST_F(OpenTest, OpenControlsAndTheLogEndWithTheSession)
{
    standin::RefuseInterfaceOpens(name, STATUS_ACCESS_DENIED);
    EXPECT_EQ(Open(name).status, STATUS_ACCESS_DENIED);
    session_.End();
    // The name still opens in the new session, so what ended is the refusal and the log, not the
    // interface.
    standin::KernelSession next(standin::Timing::HandDriven);
    EXPECT_TRUE(standin::InterfaceOpens().empty());
    Opened opened = Open(name);
    EXPECT_EQ(opened.status, STATUS_SUCCESS);
    // Released before next goes out of scope, so the new session ends without a leak.
    ObfDereferenceObject(opened.file);
}

}  // namespace
}  // namespace bulkscsi::test
