// Request entry: every SRB the port driver hands the adapter comes through AtapiStartIo. The
// port driver calls it and AtapiResetController at DISPATCH_LEVEL, one miniport routine at a
// time: what must wait for the companion goes to a system worker thread (translate.cpp).
#include "adapter/miniport/miniport.h"

static const CHAR MiniportSignature[8] = {'S', 'C', 'S', 'I', 'D', 'I', 'S', 'K'};

// A miniport control request: only the SMART codes under the "SCSIDISK" signature are known,
// and they are answered as if no drive were attached. The request's buffer is never written.
static ULONG CheckMiniportControl(PSCSI_REQUEST_BLOCK Srb)
{
    if (Srb->DataBuffer == NULL || Srb->DataTransferLength < sizeof(SRB_IO_CONTROL)) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    // The caller's buffer need not be aligned for the header's fields: read a copy.
    SRB_IO_CONTROL header;
    AtapiCopyMemory(&header, Srb->DataBuffer, sizeof(header));
    if (AtapiStringCmp((const CHAR *)header.Signature, MiniportSignature,
                       sizeof(MiniportSignature)) != 0) {
        return SRB_STATUS_INVALID_REQUEST;
    }
    if (header.ControlCode >= IOCTL_SCSI_MINIPORT_READ_SMART_ATTRIBS &&
        header.ControlCode <= IOCTL_SCSI_MINIPORT_EXECUTE_OFFLINE_DIAGS) {
        return SRB_STATUS_SELECTION_TIMEOUT;
    }
    return SRB_STATUS_INVALID_REQUEST;
}

static BOOLEAN CompleteRequest(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb, ULONG Status)
{
    AtapiCompleteRequest(Adapter, Srb, Status);
    return TRUE;
}

// An abort, a bus reset or a function the adapter does not know lets go of the request in
// flight: it is never completed, while its command stays with the worker and CommandBusy stays
// set until the poll sees the worker's mark. The port driver keeps the request outstanding.
static VOID LetGoOfRequestInFlight(PADAPTER_EXTENSION Adapter)
{
    Adapter->CurrentSrb = NULL;
}

// The adapter already holds a request: hand this one back at once without asking for more.
static BOOLEAN AnswerBusy(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb)
{
    Srb->SrbStatus = SRB_STATUS_BUSY;
    ScsiPortNotification(RequestComplete, Adapter, Srb);
    return FALSE;
}

static BOOLEAN StartScsiCommand(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb)
{
    if (Adapter->CurrentSrb != NULL) {
        return AnswerBusy(Adapter, Srb);
    }
    Adapter->CurrentSrb = Srb;
    ULONG status = IdeSendCommand(Adapter, Srb);
    if (status == SRB_STATUS_PENDING) {
        return TRUE;
    }
    return CompleteRequest(Adapter, Srb, status);
}

static BOOLEAN StartMiniportControl(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb)
{
    if (Adapter->CurrentSrb != NULL) {
        return AnswerBusy(Adapter, Srb);
    }
    Adapter->CurrentSrb = Srb;
    return CompleteRequest(Adapter, Srb, CheckMiniportControl(Srb));
}

BOOLEAN NTAPI AtapiStartIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb)
{
    PADAPTER_EXTENSION adapter = (PADAPTER_EXTENSION)DeviceExtension;

    AtapiTakeDeviceFoundAgain(adapter);
    if (adapter->DeviceFailed) {
        LetGoOfRequestInFlight(adapter);
        return CompleteRequest(adapter, Srb, MapError(adapter, Srb, CMD_STATUS_HARDWARE_ERROR));
    }

    switch (Srb->Function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
        return StartScsiCommand(adapter, Srb);
    case SRB_FUNCTION_IO_CONTROL:
        return StartMiniportControl(adapter, Srb);
    case SRB_FUNCTION_ABORT_COMMAND:
        if (adapter->CurrentSrb == NULL) {
            return CompleteRequest(adapter, Srb, SRB_STATUS_ABORT_FAILED);
        }
        AtapiResetController(adapter, Srb->PathId);
        LetGoOfRequestInFlight(adapter);
        return CompleteRequest(adapter, Srb, SRB_STATUS_SUCCESS);
    case SRB_FUNCTION_RESET_BUS:
        AtapiResetController(adapter, Srb->PathId);
        LetGoOfRequestInFlight(adapter);
        return CompleteRequest(adapter, Srb, SRB_STATUS_SUCCESS);
    default:
        LetGoOfRequestInFlight(adapter);
        return CompleteRequest(adapter, Srb, SRB_STATUS_INVALID_REQUEST);
    }
}

// A bus reset does no work: a command already with the companion runs on. When the port driver
// calls this directly, the request stays the adapter's and the poll completes it once the
// worker has marked it done; a reset or abort request lets go of it instead (see the poll).
BOOLEAN NTAPI AtapiResetController(PVOID DeviceExtension, ULONG PathId)
{
    (void)DeviceExtension;
    (void)PathId;
    return TRUE;
}
