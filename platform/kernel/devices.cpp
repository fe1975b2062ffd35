// Device objects and the driver objects that own them. A device's extension is system memory,
// so that a device driver may hand its addresses to the driver as 32-bit values. Devices are
// reached only through their interfaces; the model keeps no device names.
//
// A file object opened on a device holds the device too: a device deleted while one is still
// referenced leaves its driver's list and its interfaces at once, but its memory stays until
// the last such reference goes, as on the platform. Requests sent to it meanwhile fail with
// STATUS_DELETE_PENDING, the answer of a driver whose device is being removed.
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "platform/host/system_memory.h"
#include "platform/host/verifier.h"
#include "platform/kernel/host_driver.h"
#include "platform/kernel/internal.h"

namespace standin {
namespace {

struct Device {
    DEVICE_OBJECT object{};
    SystemBuffer extension;
    unsigned references = 0;     // file objects opened on it and not yet released
    bool deletePending = false;  // deleted by its driver while still referenced
};

struct Devices {
    std::mutex mutex;
    std::map<PDEVICE_OBJECT, std::unique_ptr<Device>> all;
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

}  // namespace

HostDriver::HostDriver()
{
    object_.Type = IO_TYPE_DRIVER;
    object_.Size = sizeof(DRIVER_OBJECT);
    object_.DriverExtension = &extension_;
    extension_.DriverObject = &object_;
    for (auto &routine : object_.MajorFunction) {
        routine = detail::InvalidDeviceRequest;
    }
}

HostDriver::~HostDriver()
{
    if (object_.DriverUnload != nullptr) {
        object_.DriverUnload(&object_);
    }
    while (PDEVICE_OBJECT device = object_.DeviceObject) {
        IoDeleteDevice(device);
        // A device the model refused to delete (and reported) is let go all the same.
        if (object_.DeviceObject == device) {
            object_.DeviceObject = device->NextDevice;
        }
    }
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

PDRIVER_DISPATCH DispatchRoutine(PDEVICE_OBJECT device, UCHAR majorFunction)
{
    PDRIVER_DISPATCH routine = nullptr;
    if (majorFunction <= IRP_MJ_MAXIMUM_FUNCTION && device->DriverObject != nullptr) {
        routine = device->DriverObject->MajorFunction[majorFunction];
    }
    return routine != nullptr ? routine : InvalidDeviceRequest;
}

NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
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
