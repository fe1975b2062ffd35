// Command translation: a SCSI command becomes an immediate SRB status or a filled command
// record queued to the worker, with the completion poll armed to finish it.
#include "adapter/miniport/miniport.h"
#include "adapter/usbbridge/usbbridge.h"

#define FIRST_POLL_MICROSECONDS 2000
#define SECTOR_BYTES 512
// The worker alone sets the done mark; a copied request flag in its bit must not fake it.
#define REQUEST_FLAGS_COPIED (~(ULONG)CMD_FLAG_DONE)
// A direct record copies the request's flags, whose data-out flag the companion reads.
static_assert(CMD_FLAG_REQUEST_DATA_OUT == SRB_FLAGS_DATA_OUT, "the request's data-out flag");

// Points the record at a buffer the companion reads or fills directly.
static ULONG SetDirectData(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb, ULONG Flags)
{
    PUSB_COMMAND_BLOCK command = &Adapter->Command;
    if (!AtapiRecordAddress(Srb->DataBuffer, &command->DataBuffer)) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    command->Flags = Flags;
    command->DataLength = Srb->DataTransferLength;
    return SRB_STATUS_PENDING;
}

ULONG IdeReadWrite(PADAPTER_EXTENSION DeviceExtension, PSCSI_REQUEST_BLOCK Srb)
{
    PUSB_COMMAND_BLOCK command = &DeviceExtension->Command;
    PUCHAR transfer = DeviceExtension->BounceBuffer != NULL ? DeviceExtension->BounceBuffer
                                                            : (PUCHAR)Srb->DataBuffer;

    // The bounce buffer holds 64 KiB; a longer transfer can be neither staged nor counted.
    if (Srb->DataTransferLength > BOUNCE_BUFFER_SIZE) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    ULONG sectors = (Srb->DataTransferLength + SECTOR_BYTES - 1) / SECTOR_BYTES;
    if (sectors == 0) {
        return SRB_STATUS_SUCCESS;
    }
    if (!AtapiRecordAddress(transfer, &command->DataBuffer)) {
        return SRB_STATUS_INVALID_REQUEST;
    }

    // The direction follows the request's data-out flag, not the operation code.
    if (Srb->SrbFlags & SRB_FLAGS_DATA_OUT) {
        if (DeviceExtension->BounceBuffer != NULL) {
            ScsiCopyBufferBytes((PUCHAR)Srb->DataBuffer, DeviceExtension->BounceBuffer,
                                Srb->DataTransferLength, FALSE);
        }
        command->Flags = CMD_FLAG_DATA_OUT;
    } else {
        // The record carries no residue: a companion that delivers less than asked leaves the
        // rest of the range as it was, and that must not be an earlier command's data.
        if (DeviceExtension->BounceBuffer != NULL) {
            AtapiZeroMemory(DeviceExtension->BounceBuffer, Srb->DataTransferLength);
        }
        command->Flags = CMD_FLAG_DATA_IN;
    }
    command->DataLength = Srb->DataTransferLength;
    return SRB_STATUS_PENDING;
}

// Hands the complete record to a system worker thread and arms the poll. Without a work
// context nothing can carry the command, so the request goes back busy for a retry instead of
// holding the adapter for ever.
static ULONG QueueCommand(PADAPTER_EXTENSION Adapter)
{
    PUSB_WORK_CONTEXT context = (PUSB_WORK_CONTEXT)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(USB_WORK_CONTEXT), WDM_POOL_TAG);
    if (context == NULL) {
        KeSetEvent(&Adapter->CommandEvent, 0, FALSE);
        return SRB_STATUS_BUSY;
    }
    Adapter->CommandBusy = TRUE;
    ScsiPortNotification(RequestTimerCall, Adapter, IdeInterrupt, (ULONG)FIRST_POLL_MICROSECONDS);
    context->Adapter = Adapter;
    ExInitializeWorkItem(&context->WorkItem, UsbTask, context);
    ExQueueWorkItem(&context->WorkItem, DelayedWorkQueue);
    return SRB_STATUS_PENDING;
}

static BOOLEAN LunExists(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb)
{
    return (UCHAR)Srb->Lun < (UCHAR)Adapter->LunCount;
}

// Builds the record for one opcode; SRB_STATUS_PENDING means it is ready to be queued.
static ULONG TranslateCommand(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb)
{
    switch (Srb->Cdb[0]) {
    case SCSIOP_TEST_UNIT_READY:
    case SCSIOP_START_STOP_UNIT:
        return SRB_STATUS_PENDING;
    case SCSIOP_REQUEST_SENSE:
    case SCSIOP_MEDIUM_REMOVAL:
        return SetDirectData(Adapter, Srb,
                             (Srb->SrbFlags | CMD_FLAG_DIRECT) & REQUEST_FLAGS_COPIED);
    case SCSIOP_INQUIRY:
    case SCSIOP_MODE_SENSE:
    case SCSIOP_READ_TOC:
    case SCSIOP_MODE_SENSE10:
        if (!LunExists(Adapter, Srb)) {
            return SRB_STATUS_SELECTION_TIMEOUT;
        }
        return SetDirectData(Adapter, Srb, CMD_FLAG_DATA_IN | CMD_FLAG_DIRECT);
    case SCSIOP_READ_CAPACITY:
        return SetDirectData(Adapter, Srb, CMD_FLAG_DATA_IN | CMD_FLAG_DIRECT);
    case SCSIOP_READ:
    case SCSIOP_WRITE:
        if (Adapter->MediaState[Srb->Lun] == MEDIA_ABSENT) {
            return MapError(Adapter, Srb, CMD_STATUS_NO_MEDIUM);
        }
        return IdeReadWrite(Adapter, Srb);
    case SCSIOP_SYNCHRONIZE_CACHE:
        // The device writes back what its cache holds; only its answer says that it did.
        // The command has no data, whatever the request's buffer.
        if (!LunExists(Adapter, Srb)) {
            return SRB_STATUS_SELECTION_TIMEOUT;
        }
        Adapter->Command.Flags = CMD_FLAG_DIRECT;
        return SRB_STATUS_PENDING;
    case SCSIOP_VERIFY:
        return SRB_STATUS_SUCCESS;
    default:
        return SRB_STATUS_INVALID_REQUEST;
    }
}

ULONG IdeSendCommand(PADAPTER_EXTENSION DeviceExtension, PSCSI_REQUEST_BLOCK Srb)
{
    PUSB_COMMAND_BLOCK command = &DeviceExtension->Command;

    if (DeviceExtension->CommandBusy) {
        return SRB_STATUS_BUSY;
    }
    if (Srb->CdbLength > CDB_BYTES) {
        return SRB_STATUS_INVALID_REQUEST;
    }

    AtapiZeroMemory(command, sizeof(*command));
    command->Lun = Srb->Lun;
    command->CdbLength = Srb->CdbLength;
    AtapiCopyMemory(command->Cdb, Srb->Cdb, Srb->CdbLength);

    // The medium state has a slot for units 0 to 3 only; no higher unit exists on this bus.
    if (Srb->Lun >= MEDIA_STATE_SLOTS) {
        return SRB_STATUS_SELECTION_TIMEOUT;
    }
    if (AtapiTakeUnitAttention(DeviceExtension, Srb)) {
        return MapError(DeviceExtension, Srb, CMD_STATUS_MEDIUM_CHANGED);
    }

    ULONG status = TranslateCommand(DeviceExtension, Srb);
    if (status != SRB_STATUS_PENDING) {
        return status;
    }
    return QueueCommand(DeviceExtension);
}
