// Plug-and-play notifications: a driver registers a callback for changes of the device that a
// file object it holds was opened on (EventCategoryTargetDeviceChange), or for interfaces of a
// class arriving and leaving (EventCategoryDeviceInterfaceChange; with
// PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES the enabled ones arrive before the
// registration returns). The plug-and-play manager
// tells each registered callback on its own thread, at PASSIVE_LEVEL, one callback at a time,
// with no lock of the model held: a callback may wait, open devices, and unregister any entry,
// its own included. An entry unregistered meanwhile is not called again.
// Runs on: registration on the driver's thread, at PASSIVE_LEVEL; the callbacks on the thread that
// sends the removal or changes the interface's state (the existing interfaces' on the registering
// thread), at PASSIVE_LEVEL.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/driver_call.h"
#include "platform/kernel/internal.h"

namespace standin {
namespace {

struct Registration {
    IO_NOTIFICATION_EVENT_CATEGORY category;
    PFILE_OBJECT file = nullptr;     // the target device's, for a target-device change
    PDEVICE_OBJECT device = nullptr;  // the device that file object was opened on
    GUID interfaceClass{};           // for an interface change
    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback = nullptr;
    PVOID context = nullptr;
};

struct Registrations {
    std::mutex mutex;
    // By the entry handed out: an address no one else uses, freed on unregistering.
    std::map<const void *, std::unique_ptr<Registration>> live;
    std::set<PDEVICE_OBJECT> surpriseRemoved;  // physical devices told of their removal already
    std::function<void()> beforeNextTarget;     // a test's step, see model.h
};

Registrations &TheRegistrations()
{
    static Registrations registrations;
    return registrations;
}

bool SameGuid(const GUID &a, const GUID &b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// The entries that the event concerns, in the order of registration.
template <typename Wanted>
std::vector<const void *> EntriesWhere(Wanted wanted)
{
    Registrations &registrations = TheRegistrations();
    std::lock_guard<std::mutex> lock(registrations.mutex);
    std::vector<const void *> entries;
    for (const auto &[entry, registration] : registrations.live) {
        if (wanted(*registration)) {
            entries.push_back(entry);
        }
    }
    return entries;
}

// Calls one entry if it is still registered; its status, or STATUS_SUCCESS if it is gone.
NTSTATUS Tell(const void *entry, PVOID notification)
{
    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback = nullptr;
    PVOID context = nullptr;
    {
        Registrations &registrations = TheRegistrations();
        std::lock_guard<std::mutex> lock(registrations.mutex);
        auto found = registrations.live.find(entry);
        if (found == registrations.live.end()) {
            return STATUS_SUCCESS;
        }
        callback = found->second->callback;
        context = found->second->context;
    }
    DriverCall call("a plug-and-play notification routine");
    return callback(notification, context);
}

// Tells one entry that an interface of its class arrived or left.
void TellInterfaceChange(const void *entry, const GUID &interfaceClass,
                         const std::u16string &symbolicLink, bool arrived)
{
    std::u16string name = symbolicLink;
    auto bytes = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    UNICODE_STRING link{bytes, bytes, name.data()};
    DEVICE_INTERFACE_CHANGE_NOTIFICATION notification{};
    notification.Version = 1;
    notification.Size = sizeof(notification);
    notification.Event = arrived ? GUID_DEVICE_INTERFACE_ARRIVAL : GUID_DEVICE_INTERFACE_REMOVAL;
    notification.InterfaceClassGuid = interfaceClass;
    notification.SymbolicLinkName = &link;
    Tell(entry, &notification);
}

// Outside the lock: the step may remove a device, which tells the registered drivers.
void RunStepBeforeTargetRegistration()
{
    std::function<void()> step;
    {
        Registrations &registrations = TheRegistrations();
        std::lock_guard<std::mutex> lock(registrations.mutex);
        step = std::exchange(registrations.beforeNextTarget, nullptr);
    }
    if (step) {
        step();
    }
}

}  // namespace

namespace detail {

void NotifyInterfaceChange(const GUID &interfaceClass, const std::u16string &symbolicLink,
                           bool arrived)
{
    std::vector<const void *> entries = EntriesWhere([&](const Registration &r) {
        return r.category == EventCategoryDeviceInterfaceChange &&
               SameGuid(r.interfaceClass, interfaceClass);
    });
    for (const void *entry : entries) {
        TellInterfaceChange(entry, interfaceClass, symbolicLink, arrived);
    }
}

NTSTATUS NotifyTargetDeviceChange(const std::vector<PDEVICE_OBJECT> &stack, const GUID &event)
{
    std::vector<const void *> entries = EntriesWhere([&](const Registration &r) {
        return r.category == EventCategoryTargetDeviceChange &&
               std::find(stack.begin(), stack.end(), r.device) != stack.end();
    });
    bool query = SameGuid(event, GUID_TARGET_DEVICE_QUERY_REMOVE);
    for (const void *entry : entries) {
        PFILE_OBJECT file = nullptr;
        {
            Registrations &registrations = TheRegistrations();
            std::lock_guard<std::mutex> lock(registrations.mutex);
            auto found = registrations.live.find(entry);
            file = found != registrations.live.end() ? found->second->file : nullptr;
        }
        TARGET_DEVICE_REMOVAL_NOTIFICATION notification{};
        notification.Version = 1;
        notification.Size = sizeof(notification);
        notification.Event = event;
        notification.FileObject = file;
        NTSTATUS status = Tell(entry, &notification);
        if (query && !NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

void NoteSurpriseRemoval(PDEVICE_OBJECT physicalDevice)
{
    Registrations &registrations = TheRegistrations();
    std::lock_guard<std::mutex> lock(registrations.mutex);
    registrations.surpriseRemoved.insert(physicalDevice);
}

bool TakeSurpriseRemoval(PDEVICE_OBJECT physicalDevice)
{
    Registrations &registrations = TheRegistrations();
    std::lock_guard<std::mutex> lock(registrations.mutex);
    return registrations.surpriseRemoved.erase(physicalDevice) != 0;
}

void ResetNotifications()
{
    Registrations &registrations = TheRegistrations();
    std::lock_guard<std::mutex> lock(registrations.mutex);
    registrations.live.clear();
    registrations.surpriseRemoved.clear();
    registrations.beforeNextTarget = nullptr;
}

}  // namespace detail

void BeforeNextTargetDeviceRegistration(std::function<void()> step)
{
    Registrations &registrations = TheRegistrations();
    std::lock_guard<std::mutex> lock(registrations.mutex);
    registrations.beforeNextTarget = std::move(step);
}
}  // namespace standin

using namespace standin;

extern "C" NTSTATUS NTAPI IoRegisterPlugPlayNotification(
    IO_NOTIFICATION_EVENT_CATEGORY EventCategory, ULONG EventCategoryFlags,
    PVOID EventCategoryData, PDRIVER_OBJECT DriverObject,
    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine, PVOID Context,
    PVOID *NotificationEntry)
{
    if (NotificationEntry == nullptr || CallbackRoutine == nullptr || DriverObject == nullptr ||
        EventCategoryData == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto registration = std::make_unique<Registration>();
    registration->category = EventCategory;
    registration->callback = CallbackRoutine;
    registration->context = Context;
    switch (EventCategory) {
    case EventCategoryTargetDeviceChange:
        RunStepBeforeTargetRegistration();
        registration->file = static_cast<PFILE_OBJECT>(EventCategoryData);
        registration->device = registration->file->DeviceObject;
        break;
    case EventCategoryDeviceInterfaceChange:
        registration->interfaceClass = *static_cast<const GUID *>(EventCategoryData);
        break;
    default:
        return STATUS_NOT_SUPPORTED;
    }
    GUID interfaceClass = registration->interfaceClass;
    // The entry is the driver's before any callback can be told: it may unregister it there.
    const void *entry = registration.get();
    *NotificationEntry = const_cast<void *>(entry);
    {
        Registrations &registrations = TheRegistrations();
        std::lock_guard<std::mutex> lock(registrations.mutex);
        registrations.live.emplace(entry, std::move(registration));
    }
    if (EventCategory == EventCategoryDeviceInterfaceChange &&
        (EventCategoryFlags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES) != 0) {
        for (const std::u16string &name : detail::EnabledInterfaces(interfaceClass)) {
            TellInterfaceChange(entry, interfaceClass, name, true);
        }
    }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI IoUnregisterPlugPlayNotification(PVOID NotificationEntry)
{
    Registrations &registrations = TheRegistrations();
    std::lock_guard<std::mutex> lock(registrations.mutex);
    return registrations.live.erase(NotificationEntry) != 0 ? STATUS_SUCCESS
                                                            : STATUS_INVALID_PARAMETER;
}
