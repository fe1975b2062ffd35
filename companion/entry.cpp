// The driver's entry: its dispatch routines, its AddDevice and its unload.
#include "companion/companion.h"

extern "C" NTSTATUS NTAPI UsbCompanionDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING)
{
    DriverObject->MajorFunction[IRP_MJ_CREATE] = CompanionCreate;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = CompanionClose;
    DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = CompanionInternalControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = CompanionPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = CompanionPower;
    DriverObject->DriverExtension->AddDevice = CompanionAddDevice;
    DriverObject->DriverUnload = CompanionUnload;
    return STATUS_SUCCESS;
}

// The platform unloads the driver once its last device is deleted (see CompanionReleaseDevice
// in pnp.cpp); a device still here is one whose USB device was never removed, and goes with it.
VOID NTAPI CompanionUnload(PDRIVER_OBJECT DriverObject)
{
    while (DriverObject->DeviceObject != NULL) {
        IoDeleteDevice(DriverObject->DeviceObject);
    }
}

// Each open holds the device, so that a removal leaves it (and the driver) in place until the
// last file object on it is closed. A removed device takes no new open.
NTSTATUS NTAPI CompanionCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCOMPANION_EXTENSION companion = (PCOMPANION_EXTENSION)DeviceObject->DeviceExtension;
    InterlockedIncrement(&companion->Holders);
    if (CompanionStateOf(companion) == CompanionRemoved) {
        CompanionCompleteRequest(Irp, STATUS_DELETE_PENDING);
        CompanionReleaseDevice(companion);
        return STATUS_DELETE_PENDING;
    }
    return CompanionCompleteRequest(Irp, STATUS_SUCCESS);
}

// The request is completed before the hold goes: the last close of a removed device deletes it.
NTSTATUS NTAPI CompanionClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCOMPANION_EXTENSION companion = (PCOMPANION_EXTENSION)DeviceObject->DeviceExtension;
    CompanionCompleteRequest(Irp, STATUS_SUCCESS);
    CompanionReleaseDevice(companion);
    return STATUS_SUCCESS;
}

VOID CompanionZeroMemory(PVOID Buffer, ULONG Count)
{
    PUCHAR bytes = (PUCHAR)Buffer;
    for (ULONG i = 0; i < Count; ++i) {
        bytes[i] = 0;
    }
}
