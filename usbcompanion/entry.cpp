// The driver's entry: its dispatch routines, its AddDevice and its unload.
#include "usbcompanion/companion.h"

extern "C" NTSTATUS NTAPI UsbCompanionDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING)
{
    DriverObject->MajorFunction[IRP_MJ_CREATE] = CompanionCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = CompanionCreateClose;
    DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = CompanionInternalControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = CompanionPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = CompanionPower;
    DriverObject->DriverExtension->AddDevice = CompanionAddDevice;
    DriverObject->DriverUnload = CompanionUnload;
    return STATUS_SUCCESS;
}

// A device whose USB device was never removed (see RemoveDevice in pnp.cpp) goes with the driver.
VOID NTAPI CompanionUnload(PDRIVER_OBJECT DriverObject)
{
    while (DriverObject->DeviceObject != NULL) {
        IoDeleteDevice(DriverObject->DeviceObject);
    }
}

NTSTATUS NTAPI CompanionCreateClose(PDEVICE_OBJECT, PIRP Irp)
{
    return CompanionCompleteRequest(Irp, STATUS_SUCCESS);
}

VOID CompanionZeroMemory(PVOID Buffer, ULONG Count)
{
    PUCHAR bytes = (PUCHAR)Buffer;
    for (ULONG i = 0; i < Count; ++i) {
        bytes[i] = 0;
    }
}
