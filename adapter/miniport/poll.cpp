// The completion poll: the port driver's timer routine finds the worker's done mark and
// finishes the request. There is no interrupt; the name is the port driver model's. The port
// driver calls it at DISPATCH_LEVEL, as every timer routine it runs.
#include "adapter/miniport/miniport.h"

#define NEXT_POLL_MICROSECONDS 1500

// Only these commands tell whether a medium is present.
static BOOLEAN ReportsMedium(UCHAR OperationCode)
{
    return OperationCode == SCSIOP_TEST_UNIT_READY || OperationCode == SCSIOP_READ_CAPACITY ||
           OperationCode == SCSIOP_READ || OperationCode == SCSIOP_WRITE;
}

static VOID UpdateMediaState(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb,
                             UCHAR DeviceStatus)
{
    if (!ReportsMedium(Srb->Cdb[0]) || Srb->Lun >= MEDIA_STATE_SLOTS) {
        return;
    }
    switch (DeviceStatus) {
    case CMD_STATUS_SUCCESS:
        Adapter->MediaState[Srb->Lun] = MEDIA_PRESENT;
        break;
    case CMD_STATUS_NO_MEDIUM:
        Adapter->MediaState[Srb->Lun] = MEDIA_ABSENT;
        break;
    case CMD_STATUS_MEDIUM_CHANGED:
        Adapter->MediaState[Srb->Lun] = MEDIA_CHANGED;
        break;
    default:
        break;
    }
}

// Read data wait in the bounce buffer only for a command staged through it.
static BOOLEAN DataInBounceBuffer(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb,
                                  ULONG CommandFlags)
{
    return (Srb->SrbFlags & SRB_FLAGS_DATA_IN) && (CommandFlags & CMD_FLAG_DATA_IN) &&
           !(CommandFlags & CMD_FLAG_DIRECT) && Adapter->BounceBuffer != NULL;
}

static VOID CompleteCommand(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb,
                            ULONG CommandFlags)
{
    UCHAR deviceStatus = (UCHAR)(Adapter->Command.Status & 0xFF);
    ULONG status = deviceStatus == CMD_STATUS_SUCCESS ? (ULONG)SRB_STATUS_SUCCESS
                                                      : MapError(Adapter, Srb, deviceStatus);

    UpdateMediaState(Adapter, Srb, deviceStatus);
    if (deviceStatus == CMD_STATUS_MEDIUM_ERROR) {
        Adapter->DeviceFailed = TRUE;
    }
    if (status == SRB_STATUS_SUCCESS && DataInBounceBuffer(Adapter, Srb, CommandFlags)) {
        ScsiCopyBufferBytes((PUCHAR)Srb->DataBuffer, Adapter->BounceBuffer,
                            Srb->DataTransferLength, TRUE);
    }
    AtapiCompleteRequest(Adapter, Srb, status);
}

VOID NTAPI IdeInterrupt(PVOID DeviceExtension)
{
    PADAPTER_EXTENSION adapter = (PADAPTER_EXTENSION)DeviceExtension;

    if (!adapter->CommandBusy) {
        return;
    }
    ULONG flags = AtapiReadFlags(&adapter->Command);
    if (!(flags & CMD_FLAG_DONE)) {
        ScsiPortNotification(RequestTimerCall, adapter, IdeInterrupt,
                             (ULONG)NEXT_POLL_MICROSECONDS);
        return;
    }
    // A request let go by an abort, a reset or an unknown function has nobody to complete it;
    // the worker is done with the record, so the adapter is idle again.
    if (adapter->CurrentSrb != NULL) {
        CompleteCommand(adapter, adapter->CurrentSrb, flags);
    }
    adapter->CommandBusy = FALSE;
}
