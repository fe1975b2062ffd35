// Device objects and the driver objects that own them. A device's extension is system memory,
// so that a device driver may hand its addresses to the driver as 32-bit values. Devices are
// reached only through their interfaces; the model keeps no device names.
//
// A file object opened on a device holds the device too: a device deleted while one is still
// referenced leaves its driver's list and its interfaces at once, but its memory stays until
// the last such reference goes, as on the platform; requests sent to it meanwhile still reach
// its driver. A plug-and-play driver (one with an AddDevice) that has an unload routine is
// unloaded once its last device is deleted, whatever references remain: its devices then lead
// to a driver that is gone, and a request sent to one is a call into freed code.
//
// Runs on: the calling driver's thread, at PASSIVE_LEVEL: its entry routine, AddDevice and the
// dispatch of a removal (the thread that sends it); a request's default answer on its sender's.
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "platform/runtime/driver_call.h"
#include "platform/runtime/system_memory.h"
#include "platform/runtime/verifier.h"
#include "platform/kernel/host_driver.h"
#include "platform/kernel/internal.h"

namespace standin {
namespace {

struct Device {
    DEVICE_OBJECT object{};
    SystemBuffer extension;
    unsigned references = 0;     // file objects opened on it and not yet released
    bool deletePending = false;  // deleted by its driver while still referenced
    bool driverUnloaded = false;  // its driver is gone
};

struct Devices {
    std::mutex mutex;
    std::map<PDEVICE_OBJECT, std::unique_ptr<Device>> all;
    std::set<PDRIVER_OBJECT> unloaded;  // driver objects whose driver was unloaded
};

Devices &TheDevices()
{
    static Devices devices;
    return devices;
}

void Unlink(DEVICE_OBJECT &device)
{
    PDEVICE_OBJECT *link = &device.DriverObject->DeviceObject;
    while (*link != nullptr && *link != &device) {
        link = &(*link)->NextDevice;
    }
    if (*link != nullptr) {
        *link = device.NextDevice;
    }
}

// The driver is gone: every device of it that is left, kept for a file object's sake, leads to
// freed code from now on. False when it was gone already. Under the devices' lock.
bool MarkUnloaded(Devices &devices, PDRIVER_OBJECT driver)
{
    if (!devices.unloaded.insert(driver).second) {
        return false;
    }
    for (auto &[object, device] : devices.all) {
        if (object->DriverObject == driver) {
            device->driverUnloaded = true;
        }
    }
    return true;
}

bool IsUnloaded(PDRIVER_OBJECT driver)
{
    Devices &devices = TheDevices();
    std::lock_guard<std::mutex> lock(devices.mutex);
    return devices.unloaded.count(driver) != 0;
}

void CallUnloadRoutine(PDRIVER_OBJECT driver)
{
    if (driver->DriverUnload != nullptr) {
        DriverCall call("DriverUnload");
        driver->DriverUnload(driver);
    }
}

}  // namespace

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

HostDriver::HostDriver()
{
    {
        Devices &devices = TheDevices();
        std::lock_guard<std::mutex> lock(devices.mutex);
        devices.unloaded.erase(&object_);  // the memory of a driver object gone before
    }
    object_.Type = IO_TYPE_DRIVER;
    object_.Size = sizeof(DRIVER_OBJECT);
    object_.DriverExtension = &extension_;
    extension_.DriverObject = &object_;
    for (auto &routine : object_.MajorFunction) {
        routine = detail::InvalidDeviceRequest;
    }
    object_.MajorFunction[IRP_MJ_CREATE] = detail::AcceptFileRequest;
    object_.MajorFunction[IRP_MJ_CLOSE] = detail::AcceptFileRequest;
}

HostDriver::~HostDriver()
{
    if (!IsUnloaded(&object_)) {
        CallUnloadRoutine(&object_);
    }
    while (PDEVICE_OBJECT device = object_.DeviceObject) {
        IoDeleteDevice(device);
        // A device the model refused to delete (and reported) is let go all the same.
        if (object_.DeviceObject == device) {
            object_.DeviceObject = device->NextDevice;
        }
    }
    Devices &devices = TheDevices();
    std::lock_guard<std::mutex> lock(devices.mutex);
    MarkUnloaded(devices, &object_);
    devices.unloaded.erase(&object_);
}

namespace detail {

bool IsDevice(PDEVICE_OBJECT device)
{
    Devices &devices = TheDevices();
    std::lock_guard<std::mutex> lock(devices.mutex);
    auto found = devices.all.find(device);
    return found != devices.all.end() && !found->second->deletePending;
}

bool IsDeletePending(PDEVICE_OBJECT device)
{
    Devices &devices = TheDevices();
    std::lock_guard<std::mutex> lock(devices.mutex);
    auto found = devices.all.find(device);
    return found != devices.all.end() && found->second->deletePending;
}

bool IsDriverUnloaded(PDEVICE_OBJECT device)
{
    Devices &devices = TheDevices();
    std::lock_guard<std::mutex> lock(devices.mutex);
    auto found = devices.all.find(device);
    return found != devices.all.end() && found->second->driverUnloaded;
}

// As the plug-and-play manager does once a removal or a close has let the last device go. The
// driver counts as gone from the moment it is chosen, so that only one caller unloads it.
void UnloadIfDeviceless(PDRIVER_OBJECT driver)
{
    if (driver == nullptr || driver->DriverUnload == nullptr || driver->DriverExtension == nullptr ||
        driver->DriverExtension->AddDevice == nullptr) {
        return;
    }
    {
        Devices &devices = TheDevices();
        std::lock_guard<std::mutex> lock(devices.mutex);
        if (driver->DeviceObject != nullptr || !MarkUnloaded(devices, driver)) {
            return;
        }
    }
    CallUnloadRoutine(driver);
}

bool ReferenceDevice(PDEVICE_OBJECT device)
{
    Devices &devices = TheDevices();
    std::lock_guard<std::mutex> lock(devices.mutex);
    auto found = devices.all.find(device);
    if (found == devices.all.end() || found->second->deletePending) {
        return false;
    }
    ++found->second->references;
    return true;
}

void DereferenceDevice(PDEVICE_OBJECT device)
{
    Devices &devices = TheDevices();
    std::lock_guard<std::mutex> lock(devices.mutex);
    auto found = devices.all.find(device);
    if (found == devices.all.end() || found->second->references == 0) {
        return;
    }
    if (--found->second->references == 0 && found->second->deletePending) {
        devices.all.erase(found);
    }
}

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device)
{
    Devices &devices = TheDevices();
    std::lock_guard<std::mutex> lock(devices.mutex);
    while (device != nullptr && device->AttachedDevice != nullptr) {
        device = device->AttachedDevice;
    }
    return device;
}

std::vector<PDEVICE_OBJECT> StackOf(PDEVICE_OBJECT device)
{
    Devices &devices = TheDevices();
    std::lock_guard<std::mutex> lock(devices.mutex);
    std::vector<PDEVICE_OBJECT> stack;
    for (; device != nullptr; device = device->AttachedDevice) {
        stack.push_back(device);
    }
    return stack;
}

PDRIVER_DISPATCH DispatchRoutine(PDEVICE_OBJECT device, UCHAR majorFunction)
{
    PDRIVER_DISPATCH routine = nullptr;
    if (majorFunction <= IRP_MJ_MAXIMUM_FUNCTION && device->DriverObject != nullptr) {
        routine = device->DriverObject->MajorFunction[majorFunction];
    }
    return routine != nullptr ? routine : InvalidDeviceRequest;
}

NTSTATUS NTAPI AcceptFileRequest(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp)
{
    return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace detail
}  // namespace standin

using namespace standin;

extern "C" NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                         PUNICODE_STRING, ULONG DeviceType, ULONG, BOOLEAN,
                                         PDEVICE_OBJECT *DeviceObject)
{
    if (DriverObject == nullptr || DeviceObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto device = std::make_unique<Device>();
    if (DeviceExtensionSize != 0) {
        try {
            device->extension = SystemBuffer(DeviceExtensionSize);
        } catch (const std::bad_alloc &) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    DEVICE_OBJECT &object = device->object;
    object.Type = IO_TYPE_DEVICE;
    object.Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    object.DriverObject = DriverObject;
    object.DeviceType = DeviceType;
    object.StackSize = 1;
    object.Flags = DO_DEVICE_INITIALIZING;
    object.DeviceExtension = device->extension.data();

    Devices &devices = TheDevices();
    std::lock_guard<std::mutex> lock(devices.mutex);
    object.NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = &object;
    *DeviceObject = &object;
    devices.all.emplace(&object, std::move(device));
    return STATUS_SUCCESS;
}

extern "C" VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    if (!detail::IsDevice(DeviceObject)) {
        Verifier::Report(Rule::DeletionOfUnknownDevice, "device " + DescribeAddress(DeviceObject));
        return;
    }
    detail::ForgetDeviceInterfaces(DeviceObject);
    Devices &devices = TheDevices();
    std::unique_lock<std::mutex> lock(devices.mutex);
    bool stillAttached = DeviceObject->AttachedDevice != nullptr;
    for (const auto &[object, device] : devices.all) {
        stillAttached = stillAttached || object->AttachedDevice == DeviceObject;
    }
    if (stillAttached) {
        lock.unlock();
        Verifier::Report(Rule::DeviceDeletedWhileStacked, "device " + DescribeAddress(DeviceObject));
        lock.lock();
        for (const auto &[object, device] : devices.all) {
            if (object->AttachedDevice == DeviceObject) {
                object->AttachedDevice = nullptr;
            }
        }
    }
    Unlink(*DeviceObject);
    auto found = devices.all.find(DeviceObject);
    if (found->second->references != 0) {
        found->second->deletePending = true;
        return;
    }
    devices.all.erase(found);
}

// The source goes on top of the target's stack and needs one stack location more than the
// device it lands on.
extern "C" PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                            PDEVICE_OBJECT TargetDevice)
{
    if (!detail::IsDevice(SourceDevice) || !detail::IsDevice(TargetDevice)) {
        Verifier::Report(Rule::AttachOfUnknownDevice,
                         "device " + DescribeAddress(SourceDevice) + " onto device " +
                             DescribeAddress(TargetDevice));
        return nullptr;
    }
    PDEVICE_OBJECT top = detail::TopOfStack(TargetDevice);
    Devices &devices = TheDevices();
    std::lock_guard<std::mutex> lock(devices.mutex);
    top->AttachedDevice = SourceDevice;
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    return top;
}

extern "C" VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    if (!detail::IsDevice(TargetDevice) || TargetDevice->AttachedDevice == nullptr) {
        Verifier::Report(Rule::DetachWithNothingAttached, "device " + DescribeAddress(TargetDevice));
        return;
    }
    Devices &devices = TheDevices();
    std::lock_guard<std::mutex> lock(devices.mutex);
    TargetDevice->AttachedDevice = nullptr;
}
