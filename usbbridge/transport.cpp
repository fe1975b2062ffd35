// Carrying one command record to the companion driver on a system worker thread.
#include "usbbridge/usbbridge.h"
#include "contract/bulk_interface.h"

NTSTATUS CallUsbIoCtrl(PDEVICE_OBJECT DeviceObject, ULONG IoControlCode, PVOID Argument,
                       PBOOLEAN RequestSent)
{
    KEVENT event;
    IO_STATUS_BLOCK ioStatus;
    KeInitializeEvent(&event, NotificationEvent, FALSE);

    PIRP irp = IoBuildDeviceIoControlRequest(IoControlCode, DeviceObject, NULL, 0, NULL, 0, TRUE,
                                             &event, &ioStatus);
    if (RequestSent != NULL) {
        *RequestSent = irp != NULL;
    }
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

// The request's own status is not examined: a command's outcome travels in the record's
// Status alone. A command that never reached the companion did not run, so it reports a
// hardware error instead of the success a zeroed Status would mean.
VOID SendCmdToUsb(PADAPTER_EXTENSION Adapter)
{
    BOOLEAN sent = FALSE;
    CallUsbIoCtrl(Adapter->UsbDeviceObject, IOCTL_BULK_SEND_COMMAND, &Adapter->Command, &sent);
    if (!sent) {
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
