// The plug-and-play manager's part for a device that a bus reports, and the power manager's two
// routines a driver calls. Requests go to the top of the device's stack at PASSIVE_LEVEL and are
// waited for, as the managers' own system threads do.
#include "platform/host/driver_call.h"
#include "platform/host/verifier.h"
#include "platform/kernel/internal.h"

namespace standin {
namespace {

NTSTATUS SendAndWait(PDEVICE_OBJECT physicalDevice, UCHAR majorFunction, UCHAR minorFunction,
                     NTSTATUS initialStatus)
{
    KEVENT done;
    IO_STATUS_BLOCK ioStatus{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    detail::RequestShape shape;
    shape.target = detail::TopOfStack(physicalDevice);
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

}  // namespace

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
    return SendAndWait(physicalDevice, IRP_MJ_PNP, minorFunction, STATUS_NOT_SUPPORTED);
}

NTSTATUS SendPowerRequest(PDEVICE_OBJECT physicalDevice, UCHAR minorFunction)
{
    return SendAndWait(physicalDevice, IRP_MJ_POWER, minorFunction, STATUS_SUCCESS);
}

}  // namespace standin

using namespace standin;

// The model sends one power request at a time, so there is no next one to release.
extern "C" VOID NTAPI PoStartNextPowerIrp(PIRP) {}

extern "C" NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return IofCallDriver(DeviceObject, Irp);
}
