// Plug and play and power: the device joins the USB device's stack in AddDevice, is configured
// when the stack starts, and on removal stops taking requests, waits for those inside, and
// leaves the stack; it is deleted once no file object on it is open any more.
#include "companion/companion.h"

NTSTATUS CompanionCompleteRequest(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

BOOLEAN CompanionEnter(PCOMPANION_EXTENSION Companion)
{
    InterlockedIncrement(&Companion->OutstandingIo);
    if (CompanionStateOf(Companion) == CompanionRemoved) {
        CompanionLeave(Companion);
        return FALSE;
    }
    return TRUE;
}

VOID CompanionLeave(PCOMPANION_EXTENSION Companion)
{
    if (InterlockedDecrement(&Companion->OutstandingIo) == 0) {
        KeSetEvent(&Companion->NoOutstandingIo, 0, FALSE);
    }
}

NTSTATUS CompanionNotServing(PCOMPANION_EXTENSION Companion)
{
    return CompanionStateOf(Companion) == CompanionRemoved ? STATUS_DELETE_PENDING
                                                           : STATUS_DEVICE_NOT_CONNECTED;
}

VOID CompanionReleaseDevice(PCOMPANION_EXTENSION Companion)
{
    if (InterlockedDecrement(&Companion->Holders) == 0) {
        RtlFreeUnicodeString(&Companion->InterfaceName);
        IoDeleteDevice(Companion->Self);
    }
}

NTSTATUS NTAPI CompanionAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PDEVICE_OBJECT device = NULL;
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(COMPANION_EXTENSION), NULL,
                                     FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PCOMPANION_EXTENSION companion = (PCOMPANION_EXTENSION)device->DeviceExtension;
    CompanionZeroMemory(companion, sizeof(*companion));
    companion->Self = device;
    companion->PhysicalDevice = PhysicalDeviceObject;
    companion->State = CompanionStopped;
    companion->OutstandingIo = 1;
    companion->Holders = 1;
    KeInitializeEvent(&companion->NoOutstandingIo, NotificationEvent, FALSE);
    KeInitializeEvent(&companion->ExchangeLock, SynchronizationEvent, TRUE);

    status = IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_CLASS_I82930_BULK, NULL,
                                       &companion->InterfaceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    companion->LowerDevice = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    if (companion->LowerDevice == NULL) {
        RtlFreeUnicodeString(&companion->InterfaceName);
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

static NTSTATUS PassDown(PCOMPANION_EXTENSION Companion, PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Companion->LowerDevice, Irp);
}

// On the thread that completes the request below, at up to DISPATCH_LEVEL: it only signals.
static NTSTATUS NTAPI SignalLowerDone(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    KeSetEvent((PKEVENT)Context, 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The devices below start first; then the companion configures its device and offers it.
static NTSTATUS StartDevice(PCOMPANION_EXTENSION Companion, PIRP Irp)
{
    KEVENT lowerDone;
    KeInitializeEvent(&lowerDone, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalLowerDone, &lowerDone, TRUE, TRUE, TRUE);
    if (IoCallDriver(Companion->LowerDevice, Irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&lowerDone, Executive, KernelMode, FALSE, NULL);
    }
    NTSTATUS status = Irp->IoStatus.Status;
    if (NT_SUCCESS(status)) {
        status = CompanionConfigure(Companion);
    }
    // Started before its interface is offered: whoever is told of the interface's arrival may
    // open and probe the device at once.
    if (NT_SUCCESS(status)) {
        InterlockedExchange(&Companion->State, CompanionStarted);
        status = IoSetDeviceInterfaceState(&Companion->InterfaceName, TRUE);
        if (!NT_SUCCESS(status)) {
            InterlockedExchange(&Companion->State, CompanionStopped);
        }
    }
    if (NT_SUCCESS(status)) {
        CompanionRequestAdapterLoad(Companion);
    }
    return CompanionCompleteRequest(Irp, status);
}

// The device is gone from the bus: no request reaches it any more, and the adapter driver
// stops finding it.
static LONG StopTakingRequests(PCOMPANION_EXTENSION Companion)
{
    LONG previous = InterlockedExchange(&Companion->State, CompanionRemoved);
    if (previous == CompanionStarted) {
        IoSetDeviceInterfaceState(&Companion->InterfaceName, FALSE);
    }
    return previous;
}

// After the requests inside have come out, a device still present is deconfigured; then the
// companion leaves the stack. The adapter driver may still hold the device through the file
// object of its open: the device stays, with the driver, until that is closed, and a request
// that still reaches it meanwhile ends with a hardware error.
static NTSTATUS RemoveDevice(PCOMPANION_EXTENSION Companion, PIRP Irp)
{
    LONG previous = StopTakingRequests(Companion);
    CompanionLeave(Companion);
    KeWaitForSingleObject(&Companion->NoOutstandingIo, Executive, KernelMode, FALSE, NULL);
    if (previous == CompanionStarted) {
        CompanionDeconfigure(Companion);
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    PDEVICE_OBJECT lower = Companion->LowerDevice;
    NTSTATUS status = PassDown(Companion, Irp);
    Companion->LowerDevice = NULL;
    IoDetachDevice(lower);
    CompanionReleaseDevice(Companion);
    return status;
}

NTSTATUS NTAPI CompanionPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCOMPANION_EXTENSION companion = (PCOMPANION_EXTENSION)DeviceObject->DeviceExtension;
    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return StartDevice(companion, Irp);
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDevice(companion, Irp);
    case IRP_MN_SURPRISE_REMOVAL:
        StopTakingRequests(companion);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(companion, Irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(companion, Irp);
    default:
        return PassDown(companion, Irp);
    }
}

NTSTATUS NTAPI CompanionPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCOMPANION_EXTENSION companion = (PCOMPANION_EXTENSION)DeviceObject->DeviceExtension;
    PoStartNextPowerIrp(Irp);
    if (companion->LowerDevice == NULL) {
        return CompanionCompleteRequest(Irp, STATUS_DELETE_PENDING);
    }
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(companion->LowerDevice, Irp);
}
