// Carrying one command record to the companion driver on a system worker thread.
#include "adapter/usbbridge/usbbridge.h"
#include "contract/bulk_interface.h"

NTSTATUS CallUsbIoCtrl(PDEVICE_OBJECT DeviceObject, ULONG IoControlCode, PVOID Argument)
{
    KEVENT event;
    IO_STATUS_BLOCK ioStatus;
    KeInitializeEvent(&event, NotificationEvent, FALSE);

    PIRP irp = IoBuildDeviceIoControlRequest(IoControlCode, DeviceObject, NULL, 0, NULL, 0, TRUE,
                                             &event, &ioStatus);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Argument;

    // The I/O manager frees the request when it completes; it is not touched after the call.
    NTSTATUS status = IofCallDriver(DeviceObject, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Suspended, KernelMode, FALSE, NULL);
        status = ioStatus.Status;
    }
    return status;
}

// A command's outcome travels in the record's Status. The record went out zeroed, so a request
// that failed (or was never built) without the companion writing a code there would read as
// success, and a read would hand back whatever its buffer held: it ends as a hardware error
// instead. A code the companion did write is its answer and is kept.
// Once the companion's device has gone, nothing is sent: the command is a hardware error.
VOID SendCmdToUsb(PADAPTER_EXTENSION Adapter)
{
    NTSTATUS status = STATUS_DEVICE_DOES_NOT_EXIST;
    if (UsbBeginCall(Adapter)) {
        status = CallUsbIoCtrl(Adapter->UsbDeviceObject, IOCTL_BULK_SEND_COMMAND, &Adapter->Command);
        UsbEndCall(Adapter);
    }
    if (!NT_SUCCESS(status) && (UCHAR)Adapter->Command.Status == CMD_STATUS_SUCCESS) {
        Adapter->Command.Status = CMD_STATUS_HARDWARE_ERROR;
    }
}

VOID NTAPI UsbTask(PVOID Context)
{
    PUSB_WORK_CONTEXT context = (PUSB_WORK_CONTEXT)Context;
    PADAPTER_EXTENSION adapter = context->Adapter;

    SendCmdToUsb(adapter);
    AtapiPublishDone(&adapter->Command);
    ExFreePool(context);
}
