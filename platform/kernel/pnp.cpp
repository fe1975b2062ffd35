// The plug-and-play manager's part for a device that a bus reports, and the power manager's two
// routines a driver calls. Requests go to the top of the device's stack at PASSIVE_LEVEL and are
// waited for, as the managers' own system threads do; the drivers registered for the stack's
// changes are told of a removal on the same thread, and a removal unloads the drivers it left
// without a device.
// Runs on: AddDevice and the requests on the thread that plugs or pulls the device (the driving
// thread, or an unplug fault's: docs/time.md), at PASSIVE_LEVEL; PoCallDriver and
// PoStartNextPowerIrp in a driver's power dispatch, on that same thread.
#include <vector>

#include "platform/runtime/driver_call.h"
#include "platform/runtime/verifier.h"
#include "platform/kernel/internal.h"

namespace standin {
namespace {

NTSTATUS SendToStack(PDEVICE_OBJECT physicalDevice, UCHAR majorFunction, UCHAR minorFunction,
                     NTSTATUS initialStatus)
{
    return detail::SendAndWait(detail::TopOfStack(physicalDevice), majorFunction, minorFunction,
                               initialStatus);
}

// A removal's requests with what the registered drivers are told about them, as the
// plug-and-play manager does: a query first asks them (any may refuse), a surprise removal or a
// removal that no surprise removal went before tells them it is complete, and a removal lets
// the drivers of the stack that have no device left go.
NTSTATUS SendRemovalRequest(PDEVICE_OBJECT physicalDevice, UCHAR minorFunction)
{
    std::vector<PDEVICE_OBJECT> stack = detail::StackOf(physicalDevice);
    std::vector<PDRIVER_OBJECT> drivers;
    for (PDEVICE_OBJECT device : stack) {
        drivers.push_back(device->DriverObject);
    }
    if (minorFunction == IRP_MN_QUERY_REMOVE_DEVICE) {
        NTSTATUS veto = detail::NotifyTargetDeviceChange(stack, GUID_TARGET_DEVICE_QUERY_REMOVE);
        if (!NT_SUCCESS(veto)) {
            detail::NotifyTargetDeviceChange(stack, GUID_TARGET_DEVICE_REMOVE_CANCELLED);
            return veto;
        }
    }
    NTSTATUS status = SendToStack(physicalDevice, IRP_MJ_PNP, minorFunction, STATUS_NOT_SUPPORTED);
    switch (minorFunction) {
    case IRP_MN_QUERY_REMOVE_DEVICE:
        if (!NT_SUCCESS(status)) {
            detail::NotifyTargetDeviceChange(stack, GUID_TARGET_DEVICE_REMOVE_CANCELLED);
        }
        break;
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        detail::NotifyTargetDeviceChange(stack, GUID_TARGET_DEVICE_REMOVE_CANCELLED);
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        detail::NoteSurpriseRemoval(physicalDevice);
        detail::NotifyTargetDeviceChange(stack, GUID_TARGET_DEVICE_REMOVE_COMPLETE);
        break;
    case IRP_MN_REMOVE_DEVICE:
        if (!detail::TakeSurpriseRemoval(physicalDevice)) {
            detail::NotifyTargetDeviceChange(stack, GUID_TARGET_DEVICE_REMOVE_COMPLETE);
        }
        for (PDRIVER_OBJECT driver : drivers) {
            detail::UnloadIfDeviceless(driver);
        }
        break;
    default:
        break;
    }
    return status;
}

}  // namespace

NTSTATUS detail::SendAndWait(PDEVICE_OBJECT target, UCHAR majorFunction, UCHAR minorFunction,
                             NTSTATUS initialStatus)
{
    KEVENT done;
    IO_STATUS_BLOCK ioStatus{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    detail::RequestShape shape;
    shape.target = target;
    shape.majorFunction = majorFunction;
    shape.minorFunction = minorFunction;
    shape.initialStatus = initialStatus;
    shape.event = &done;
    shape.ioStatus = &ioStatus;
    PIRP irp = detail::BuildRequest(shape);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = IofCallDriver(shape.target, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice)
{
    PDRIVER_EXTENSION extension = driver->DriverExtension;
    if (extension == nullptr || extension->AddDevice == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    {
        DriverCall call("AddDevice");
        status = extension->AddDevice(driver, physicalDevice);
    }
    PDEVICE_OBJECT top = detail::TopOfStack(physicalDevice);
    if (NT_SUCCESS(status) && top != physicalDevice && (top->Flags & DO_DEVICE_INITIALIZING) != 0) {
        Verifier::Report(Rule::DeviceInitialisingAfterAddDevice, "device " + DescribeAddress(top));
    }
    return status;
}

// A request nobody answers keeps the status the manager gives it first.
NTSTATUS SendPnpRequest(PDEVICE_OBJECT physicalDevice, UCHAR minorFunction)
{
    switch (minorFunction) {
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
        return SendRemovalRequest(physicalDevice, minorFunction);
    default:
        return SendToStack(physicalDevice, IRP_MJ_PNP, minorFunction, STATUS_NOT_SUPPORTED);
    }
}

NTSTATUS SendPowerRequest(PDEVICE_OBJECT physicalDevice, UCHAR minorFunction)
{
    return SendToStack(physicalDevice, IRP_MJ_POWER, minorFunction, STATUS_SUCCESS);
}

}  // namespace standin

using namespace standin;

// The model sends one power request at a time, so there is no next one to release.
extern "C" VOID NTAPI PoStartNextPowerIrp(PIRP) {}

extern "C" NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return IofCallDriver(DeviceObject, Irp);
}
