// Plug-and-play notifications of a target device's removal: what the plug-and-play manager tells
// a driver registered on a file object, in which order, on what thread, and what a callback may
// do there (refuse a query, unregister itself).
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernel/model.h"
#include "tests/kernel/interface_list.h"
#include "tests/kernel/scripted_device.h"
#include "tests/support/kernel_test.h"

namespace bulkscsi::test {
namespace {

constexpr GUID kClass = {0x4BD64700, 0x21BC, 0x11D5, {0x82, 0x56, 0xD8, 0x75, 0x5B, 0xCE, 0x67, 0x28}};

enum class Told { QueryRemove, RemoveCancelled, RemoveComplete };

struct Listener {
    std::vector<Told> told;
    std::vector<PFILE_OBJECT> files;
    std::vector<KIRQL> levels;
    NTSTATUS answerToQuery = STATUS_SUCCESS;
    bool unregisterOnComplete = false;
    PVOID entry = nullptr;
    NTSTATUS unregistered = STATUS_PENDING;
};

bool Is(const GUID &a, const GUID &b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

NTSTATUS NTAPI Listen(PVOID structure, PVOID context)
{
    auto *listener = static_cast<Listener *>(context);
    auto *notification = static_cast<PTARGET_DEVICE_REMOVAL_NOTIFICATION>(structure);
    listener->files.push_back(notification->FileObject);
    listener->levels.push_back(KeGetCurrentIrql());
    if (Is(notification->Event, GUID_TARGET_DEVICE_QUERY_REMOVE)) {
        listener->told.push_back(Told::QueryRemove);
        return listener->answerToQuery;
    }
    if (Is(notification->Event, GUID_TARGET_DEVICE_REMOVE_CANCELLED)) {
        listener->told.push_back(Told::RemoveCancelled);
    } else if (Is(notification->Event, GUID_TARGET_DEVICE_REMOVE_COMPLETE)) {
        listener->told.push_back(Told::RemoveComplete);
        if (listener->unregisterOnComplete) {
            listener->unregistered = IoUnregisterPlugPlayNotification(listener->entry);
        }
    }
    return STATUS_SUCCESS;
}

class NotificationTest : public KernelTest {
protected:
    NotificationTest()
    {
        device.OnRequest(IRP_MJ_PNP, [this](PDEVICE_OBJECT, PIRP irp) {
            pnpRequests.push_back(IoGetCurrentIrpStackLocation(irp)->MinorFunction);
            return standin::CompleteRequest(irp, STATUS_SUCCESS);
        });
        file = OpenThroughInterface(device.get(), kClass);
        EXPECT_NE(file, nullptr);
    }

    void TearDown() override
    {
        ObfDereferenceObject(file);
        KernelTest::TearDown();
    }

    void Register(Listener &listener, PFILE_OBJECT on)
    {
        ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, on,
                                                 device.driver(), Listen, &listener,
                                                 &listener.entry),
                  STATUS_SUCCESS);
    }

    ScriptedDevice device;
    PFILE_OBJECT file = nullptr;
    std::vector<UCHAR> pnpRequests;
};

// Each removal story tells the listener what the platform tells it, in order, on the calling
// (plug-and-play manager's) thread at PASSIVE_LEVEL, with the file object it registered on; a
// surprise removal's completion is told once, not again at the removal that follows.
TEST_F(NotificationTest, EachRemovalStoryTellsTheRegisteredDriver)
{
    struct Case {
        const char *what;
        std::vector<UCHAR> requests;
        std::vector<Told> told;
    };
    const Case cases[] = {
        {"planned removal", {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE},
         {Told::QueryRemove, Told::RemoveComplete}},
        {"cancelled removal", {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE},
         {Told::QueryRemove, Told::RemoveCancelled}},
        {"surprise removal", {IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}, {Told::RemoveComplete}},
        {"a start is no removal", {IRP_MN_START_DEVICE}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Listener listener;
        Register(listener, file);
        for (UCHAR request : c.requests) {
            EXPECT_EQ(standin::SendPnpRequest(device.get(), request), STATUS_SUCCESS);
        }
        EXPECT_EQ(listener.told, c.told);
        for (std::size_t i = 0; i < listener.told.size(); ++i) {
            EXPECT_EQ(listener.files[i], file);
            EXPECT_EQ(listener.levels[i], PASSIVE_LEVEL);
        }
        EXPECT_EQ(IoUnregisterPlugPlayNotification(listener.entry), STATUS_SUCCESS);
    }
}

// A driver that refuses the query keeps the device: the removal request is never sent, the
// status is the refusal, and every driver is told the removal is cancelled.
TEST_F(NotificationTest, ARefusedQueryIsNotSentToTheDeviceAndIsCancelled)
{
    Listener refusing;
    refusing.answerToQuery = STATUS_UNSUCCESSFUL;
    Register(refusing, file);
    EXPECT_EQ(standin::SendPnpRequest(device.get(), IRP_MN_QUERY_REMOVE_DEVICE), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(pnpRequests.empty());
    EXPECT_EQ(refusing.told, (std::vector<Told>{Told::QueryRemove, Told::RemoveCancelled}));
    IoUnregisterPlugPlayNotification(refusing.entry);
}

// A callback may unregister its own entry; it is not called again, and only a registration on
// the removed device's stack is told at all.
TEST_F(NotificationTest, ACallbackMayUnregisterItselfAndOtherDevicesAreNotTold)
{
    ScriptedDevice other;
    PFILE_OBJECT otherFile = OpenThroughInterface(other.get(), kClass);
    ASSERT_NE(otherFile, nullptr);
    Listener self;
    self.unregisterOnComplete = true;
    Register(self, file);
    Listener bystander;
    Register(bystander, otherFile);

    standin::SendPnpRequest(device.get(), IRP_MN_SURPRISE_REMOVAL);
    EXPECT_EQ(self.unregistered, STATUS_SUCCESS);
    standin::SendPnpRequest(device.get(), IRP_MN_QUERY_REMOVE_DEVICE);
    EXPECT_EQ(self.told, std::vector<Told>{Told::RemoveComplete});
    EXPECT_TRUE(bystander.told.empty());
    EXPECT_EQ(IoUnregisterPlugPlayNotification(self.entry), STATUS_INVALID_PARAMETER)
        << "an entry goes once";
    IoUnregisterPlugPlayNotification(bystander.entry);
    ObfDereferenceObject(otherFile);
}

struct InterfaceListener {
    std::vector<std::pair<bool, std::u16string>> told;  // arrived, and the interface's name
};

NTSTATUS NTAPI ListenToInterfaces(PVOID structure, PVOID context)
{
    auto *listener = static_cast<InterfaceListener *>(context);
    auto *notification = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(structure);
    EXPECT_TRUE(Is(notification->InterfaceClassGuid, kClass));
    const UNICODE_STRING &name = *notification->SymbolicLinkName;
    listener->told.emplace_back(Is(notification->Event, GUID_DEVICE_INTERFACE_ARRIVAL),
                                std::u16string(name.Buffer, name.Length / sizeof(WCHAR)));
    return STATUS_SUCCESS;
}

// A driver registered for a class is told of each interface of it that is enabled (arrives) or
// disabled (leaves), and, when it asks, of those enabled already; not of other classes.
TEST_F(NotificationTest, InterfacesOfTheClassArrivingAndLeavingAreTold)
{
    std::u16string enabledBefore = EnableInterface(device.get(), kClass);
    for (ULONG flags : {ULONG{0}, ULONG{PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES}}) {
        SCOPED_TRACE(flags);
        InterfaceListener listener;
        PVOID entry = nullptr;
        ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, flags,
                                                 const_cast<GUID *>(&kClass), device.driver(),
                                                 ListenToInterfaces, &listener, &entry),
                  STATUS_SUCCESS);
        std::vector<std::pair<bool, std::u16string>> expected;
        if (flags != 0) {
            expected.emplace_back(true, enabledBefore);
        }
        EXPECT_EQ(listener.told, expected) << "at registration";

        ScriptedDevice another;
        constexpr GUID kOtherClass = {0x1, 0x2, 0x3, {0, 0, 0, 0, 0, 0, 0, 4}};
        EnableInterface(another.get(), kOtherClass);
        std::u16string arrived = EnableInterface(another.get(), kClass);
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, arrived.c_str());
        IoSetDeviceInterfaceState(&link, TRUE);  // enabled already: no news
        IoSetDeviceInterfaceState(&link, FALSE);
        expected.emplace_back(true, arrived);
        expected.emplace_back(false, arrived);
        EXPECT_EQ(listener.told, expected);
        EXPECT_EQ(IoUnregisterPlugPlayNotification(entry), STATUS_SUCCESS);
    }
}

}  // namespace
}  // namespace bulkscsi::test
