// Requests to the USB driver stack: each URB goes down in an internal device-control request to
// the device below and is waited for. A bulk transfer the device does not finish in time has its
// pipe aborted, which ends it cancelled; the request is always waited for to its end, since its
// status block and event live on this stack, or in the caller's USBD_TRANSFER for a bulk
// transfer started and waited for apart.
#include "companion/companion.h"

#define CLASS_REQUEST_TO_INTERFACE 0x21

static NTSTATUS SubmitUrb(PCOMPANION_EXTENSION Companion, PURB Urb, USBD_PIPE_HANDLE TimedPipe);

// A request about one pipe as a whole, for the abort and the reset below.
static VOID BuildPipeRequest(struct _URB_PIPE_REQUEST *Urb, USHORT Function, USBD_PIPE_HANDLE Pipe)
{
    CompanionZeroMemory(Urb, sizeof(*Urb));
    Urb->Hdr.Length = sizeof(*Urb);
    Urb->Hdr.Function = Function;
    Urb->PipeHandle = Pipe;
}

NTSTATUS UsbdAbortPipe(PCOMPANION_EXTENSION Companion, USBD_PIPE_HANDLE Pipe)
{
    struct _URB_PIPE_REQUEST urb;
    BuildPipeRequest(&urb, URB_FUNCTION_ABORT_PIPE, Pipe);
    return SubmitUrb(Companion, (PURB)&urb, NULL);
}

static NTSTATUS SendUrb(PCOMPANION_EXTENSION Companion, PURB Urb, PKEVENT Done,
                        PIO_STATUS_BLOCK IoStatus)
{
    KeInitializeEvent(Done, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, Companion->LowerDevice,
                                             NULL, 0, NULL, 0, TRUE, Done, IoStatus);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Urb;
    return IoCallDriver(Companion->LowerDevice, irp);
}

// A request sent on a timed pipe that the device does not finish in time has the pipe aborted
// and is then waited for to its end.
static NTSTATUS AwaitUrb(PCOMPANION_EXTENSION Companion, NTSTATUS Sent, PKEVENT Done,
                         PIO_STATUS_BLOCK IoStatus, USBD_PIPE_HANDLE TimedPipe)
{
    if (Sent != STATUS_PENDING) {
        return Sent;
    }
    LARGE_INTEGER timeout;
    timeout.QuadPart = -(LONGLONG)COMPANION_TRANSFER_TIMEOUT_MS * 10000;
    if (KeWaitForSingleObject(Done, Executive, KernelMode, FALSE,
                              TimedPipe != NULL ? &timeout : NULL) == STATUS_TIMEOUT) {
        UsbdAbortPipe(Companion, TimedPipe);
        KeWaitForSingleObject(Done, Executive, KernelMode, FALSE, NULL);
    }
    return IoStatus->Status;
}

static NTSTATUS SubmitUrb(PCOMPANION_EXTENSION Companion, PURB Urb, USBD_PIPE_HANDLE TimedPipe)
{
    KEVENT done;
    IO_STATUS_BLOCK ioStatus;
    NTSTATUS sent = SendUrb(Companion, Urb, &done, &ioStatus);
    return AwaitUrb(Companion, sent, &done, &ioStatus, TimedPipe);
}

// A request on the default pipe, which the stack itself times out: success only when both the
// request and the URB say so.
static NTSTATUS SubmitControl(PCOMPANION_EXTENSION Companion, struct _URB_HEADER *Header)
{
    NTSTATUS status = SubmitUrb(Companion, (PURB)Header, NULL);
    return NT_SUCCESS(status) && USBD_SUCCESS(Header->Status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

VOID UsbdStartBulkTransfer(PCOMPANION_EXTENSION Companion, USBD_PIPE_HANDLE Pipe, PVOID Buffer,
                           ULONG Length, BOOLEAN In, PUSBD_TRANSFER Transfer)
{
    struct _URB_BULK_OR_INTERRUPT_TRANSFER *urb = &Transfer->Urb;
    CompanionZeroMemory(urb, sizeof(*urb));
    urb->Hdr.Length = sizeof(*urb);
    urb->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->PipeHandle = Pipe;
    urb->TransferFlags = In ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK
                            : USBD_TRANSFER_DIRECTION_OUT;
    urb->TransferBuffer = Buffer;
    urb->TransferBufferLength = Length;
    Transfer->Sent = SendUrb(Companion, (PURB)urb, &Transfer->Done, &Transfer->IoStatus);
}

// Not yet ended: a transfer that has ended (the stack may end one before it answers, or at once
// on another processor) is one that a transfer queued behind it on its pipe would find halted.
BOOLEAN UsbdTransferUnderWay(PUSBD_TRANSFER Transfer)
{
    return Transfer->Sent == STATUS_PENDING && KeReadStateEvent(&Transfer->Done) == 0;
}

TRANSFER_END UsbdFinishBulkTransfer(PCOMPANION_EXTENSION Companion, PUSBD_TRANSFER Transfer,
                                    PULONG Moved)
{
    struct _URB_BULK_OR_INTERRUPT_TRANSFER *urb = &Transfer->Urb;
    NTSTATUS status =
        AwaitUrb(Companion, Transfer->Sent, &Transfer->Done, &Transfer->IoStatus, urb->PipeHandle);
    *Moved = urb->TransferBufferLength;
    if (NT_SUCCESS(status) && USBD_SUCCESS(urb->Hdr.Status)) {
        return TransferDone;
    }
    return urb->Hdr.Status == USBD_STATUS_STALL_PID ? TransferStalled : TransferFailed;
}

TRANSFER_END UsbdBulkTransfer(PCOMPANION_EXTENSION Companion, USBD_PIPE_HANDLE Pipe, PVOID Buffer,
                              ULONG Length, BOOLEAN In, PULONG Moved)
{
    USBD_TRANSFER transfer;
    UsbdStartBulkTransfer(Companion, Pipe, Buffer, Length, In, &transfer);
    return UsbdFinishBulkTransfer(Companion, &transfer, Moved);
}

NTSTATUS UsbdClassRequest(PCOMPANION_EXTENSION Companion, UCHAR Request, PVOID Buffer,
                          ULONG Length, BOOLEAN In, PULONG Moved)
{
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST urb;
    CompanionZeroMemory(&urb, sizeof(urb));
    urb.Hdr.Length = sizeof(urb);
    urb.Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
    urb.TransferFlags = In ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK
                           : USBD_TRANSFER_DIRECTION_OUT;
    urb.TransferBuffer = Buffer;
    urb.TransferBufferLength = Length;
    urb.RequestTypeReservedBits = CLASS_REQUEST_TO_INTERFACE;
    urb.Request = Request;
    urb.Index = Companion->InterfaceNumber;
    NTSTATUS status = SubmitControl(Companion, &urb.Hdr);
    *Moved = urb.TransferBufferLength;
    return status;
}

NTSTATUS UsbdGetDescriptor(PCOMPANION_EXTENSION Companion, UCHAR Type, PVOID Buffer, ULONG Length,
                           PULONG Moved)
{
    struct _URB_CONTROL_DESCRIPTOR_REQUEST urb;
    CompanionZeroMemory(&urb, sizeof(urb));
    urb.Hdr.Length = sizeof(urb);
    urb.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    urb.TransferBuffer = Buffer;
    urb.TransferBufferLength = Length;
    urb.DescriptorType = Type;
    NTSTATUS status = SubmitControl(Companion, &urb.Hdr);
    *Moved = urb.TransferBufferLength;
    return status;
}

NTSTATUS UsbdSelectConfiguration(PCOMPANION_EXTENSION Companion,
                                 struct _URB_SELECT_CONFIGURATION *Urb)
{
    return SubmitControl(Companion, &Urb->Hdr);
}

// The host's side of the pipe starts over, and the device is told to clear its halt.
NTSTATUS UsbdResetPipe(PCOMPANION_EXTENSION Companion, USBD_PIPE_HANDLE Pipe)
{
    struct _URB_PIPE_REQUEST urb;
    BuildPipeRequest(&urb, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, Pipe);
    return SubmitControl(Companion, &urb.Hdr);
}
