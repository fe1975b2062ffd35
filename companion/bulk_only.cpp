// One command record as a Bulk-Only Transport exchange (BOT 5.3): the command block wrapper on
// bulk-out, the data stage to or from the record's buffer, and the command status wrapper on
// bulk-in. A stalled data stage is cleared and the status read; a CSW that is not valid and
// meaningful, a phase error, or a transfer that fails in a way no clear cures ends in a reset
// recovery and a hardware error; after a recovery that failed, commands fail so without
// reaching the bulk pipes until one succeeds. A failed command's reason comes from REQUEST SENSE.
#include "companion/companion.h"

#define CBW_SIGNATURE 0x43425355  // "USBC"
#define CSW_SIGNATURE 0x53425355  // "USBS"
#define CBW_DATA_IN 0x80
#define CSW_PASSED 0x00
#define CSW_FAILED 0x01
#define MASS_STORAGE_RESET 0xFF
#define REQUEST_SENSE 0x03

typedef struct _BOT_DATA {
    PVOID Buffer;
    ULONG Length;
    BOOLEAN In;
} BOT_DATA;

typedef struct _BOT_STATUS {
    UCHAR Status;  // CSW_PASSED or CSW_FAILED
    ULONG Residue;
} BOT_STATUS;

static VOID Put32(PUCHAR Bytes, ULONG Value)
{
    for (ULONG i = 0; i < 4; ++i) {
        Bytes[i] = (UCHAR)(Value >> (8 * i));
    }
}

static ULONG Get32(const UCHAR *Bytes)
{
    return (ULONG)Bytes[0] | (ULONG)Bytes[1] << 8 | (ULONG)Bytes[2] << 16 | (ULONG)Bytes[3] << 24;
}

// BOT 5.1: a new tag for every command, so that a CSW can be matched to it.
static ULONG BuildCbw(PCOMPANION_EXTENSION Companion, UCHAR Lun, const UCHAR *Cdb, UCHAR CdbLength,
                      const BOT_DATA *Data)
{
    PUCHAR cbw = Companion->Cbw;
    ULONG tag = ++Companion->LastTag;
    CompanionZeroMemory(cbw, BOT_CBW_BYTES);
    Put32(cbw, CBW_SIGNATURE);
    Put32(cbw + 4, tag);
    Put32(cbw + 8, Data->Length);
    cbw[12] = Data->In && Data->Length != 0 ? CBW_DATA_IN : 0;
    cbw[13] = Lun;
    cbw[14] = CdbLength;
    for (ULONG i = 0; i < CdbLength; ++i) {
        cbw[15 + i] = Cdb[i];
    }
    return tag;
}

// BOT 5.3.4: the class reset, then clear halt on both bulk pipes. The pipes are usable again
// only when both clear-halt requests succeed; a class reset the device did not take shows in
// the next exchange, which then ends in a recovery of its own.
static BOOLEAN ResetRecoveryOnce(PCOMPANION_EXTENSION Companion)
{
    ULONG moved = 0;
    UsbdClassRequest(Companion, MASS_STORAGE_RESET, NULL, 0, FALSE, &moved);
    BOOLEAN inCleared = NT_SUCCESS(UsbdResetPipe(Companion, Companion->BulkIn));
    BOOLEAN outCleared = NT_SUCCESS(UsbdResetPipe(Companion, Companion->BulkOut));
    return inCleared && outCleared;
}

// Up to Attempts recoveries. While none has succeeded the stack may still hold a bulk pipe
// halted, so RecoveryOwed keeps every transfer off them. A removed device gets none.
static BOOLEAN ResetRecovery(PCOMPANION_EXTENSION Companion, ULONG Attempts)
{
    for (ULONG attempt = 0; attempt < Attempts && CompanionStateOf(Companion) != CompanionRemoved; ++attempt) {
        if (ResetRecoveryOnce(Companion)) {
            Companion->RecoveryOwed = FALSE;
            return TRUE;
        }
    }
    Companion->RecoveryOwed = TRUE;
    return FALSE;
}

// BOT 5.3.3: a CSW read that stalls is tried again after clearing the pipe, up to Attempts reads.
static BOOLEAN ReadCsw(PCOMPANION_EXTENSION Companion, int Attempts)
{
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        ULONG moved = 0;
        TRANSFER_END end = UsbdBulkTransfer(Companion, Companion->BulkIn, Companion->Csw,
                                            BOT_CSW_BYTES, TRUE, &moved);
        if (end == TransferDone) {
            return moved == BOT_CSW_BYTES;
        }
        if (end != TransferStalled || !NT_SUCCESS(UsbdResetPipe(Companion, Companion->BulkIn))) {
            return FALSE;
        }
    }
    return FALSE;
}

// The CSW read queued behind the data stage, once that has ended well: as the first of the two
// reads BOT 5.3.3 allows.
static BOOLEAN TakeQueuedCsw(PCOMPANION_EXTENSION Companion, TRANSFER_END End, ULONG Moved)
{
    if (End == TransferDone) {
        return Moved == BOT_CSW_BYTES;
    }
    return End == TransferStalled && NT_SUCCESS(UsbdResetPipe(Companion, Companion->BulkIn)) &&
           ReadCsw(Companion, 1);
}

// The data and status stages of an exchange as the companion sent them.
typedef struct _BOT_STAGES {
    USBD_TRANSFER Data;
    USBD_TRANSFER Csw;
    BOOLEAN DataStarted;
    BOOLEAN CswQueued;  // the CSW read went out behind the data stage, before its end
} BOT_STAGES;

static USBD_PIPE_HANDLE DataPipe(PCOMPANION_EXTENSION Companion, const BOT_DATA *Data)
{
    return Data->In ? Companion->BulkIn : Companion->BulkOut;
}

// BOT 5.3.2 and 5.3.3: the data stage, and the status stage's IN transfer queued behind it while
// it is under way. The device answers the CSW read only once the data has moved, and the stack
// sends it then, behind a data-in stage on the same pipe at once, without waiting for this
// thread to wake to the data stage's end.
static VOID StartDataAndCsw(PCOMPANION_EXTENSION Companion, const BOT_DATA *Data, BOT_STAGES *Stages)
{
    UsbdStartBulkTransfer(Companion, DataPipe(Companion, Data), Data->Buffer, Data->Length, Data->In,
                          &Stages->Data);
    Stages->DataStarted = TRUE;
    Stages->CswQueued = UsbdTransferUnderWay(&Stages->Data);
    if (Stages->CswQueued) {
        UsbdStartBulkTransfer(Companion, Companion->BulkIn, Companion->Csw, BOT_CSW_BYTES, TRUE,
                              &Stages->Csw);
    }
}

// A transfer queued behind one that failed, waited for to its end: its pipe is aborted while it
// is still under way, unless the device is removed (its stack has ended every transfer it held)
// or the stack has ended it already (the pipe halted, or a time-out aborted it).
static TRANSFER_END EndQueuedTransfer(PCOMPANION_EXTENSION Companion, PUSBD_TRANSFER Transfer,
                                      PULONG Moved)
{
    if (CompanionStateOf(Companion) != CompanionRemoved && UsbdTransferUnderWay(Transfer)) {
        UsbdAbortPipe(Companion, Transfer->Urb.PipeHandle);
    }
    return UsbdFinishBulkTransfer(Companion, Transfer, Moved);
}

// BOT 5.3.1: the CBW on bulk-out, with the data stage and the CSW read queued behind it while it
// is still under way, so that the stack sends each as soon as the one before has gone (the
// device takes no data before it has the CBW) instead of after this thread has woken to the
// CBW's end. FALSE when the CBW fails: what was queued behind it has then been ended and waited
// for. Otherwise the command's data stage is under way or ended.
static BOOLEAN SendCbw(PCOMPANION_EXTENSION Companion, const BOT_DATA *Data, BOT_STAGES *Stages)
{
    Stages->DataStarted = FALSE;
    Stages->CswQueued = FALSE;
    USBD_TRANSFER cbw;
    UsbdStartBulkTransfer(Companion, Companion->BulkOut, Companion->Cbw, BOT_CBW_BYTES, FALSE, &cbw);
    if (Data->Length != 0 && UsbdTransferUnderWay(&cbw)) {
        StartDataAndCsw(Companion, Data, Stages);
    }
    ULONG moved = 0;
    if (UsbdFinishBulkTransfer(Companion, &cbw, &moved) != TransferDone) {
        if (Stages->DataStarted) {
            EndQueuedTransfer(Companion, &Stages->Data, &moved);
        }
        if (Stages->CswQueued) {
            EndQueuedTransfer(Companion, &Stages->Csw, &moved);
        }
        return FALSE;
    }
    if (Data->Length != 0 && !Stages->DataStarted) {
        StartDataAndCsw(Companion, Data, Stages);
    }
    return TRUE;
}

// BOT 5.3.2 and 5.3.3, with the stages sent. A data stage that ends otherwise than well takes the
// queued read with it, unless the device has answered it already; behind a data-in stage that
// failed it never reached the device. A stall ends the data stage, the pipe is cleared and the
// CSW read anew. Moved is what the bus really carried, however the stage ended.
static BOOLEAN MoveDataAndReadCsw(PCOMPANION_EXTENSION Companion, const BOT_DATA *Data,
                                  BOT_STAGES *Stages, PULONG Moved)
{
    *Moved = 0;
    if (Data->Length == 0) {
        return ReadCsw(Companion, 2);
    }
    BOOLEAN queued = Stages->CswQueued;
    TRANSFER_END end = UsbdFinishBulkTransfer(Companion, &Stages->Data, Moved);
    if (*Moved > Data->Length) {
        *Moved = Data->Length;
    }
    TRANSFER_END cswEnd = TransferFailed;
    ULONG cswMoved = 0;
    if (queued) {
        cswEnd = end == TransferDone ? UsbdFinishBulkTransfer(Companion, &Stages->Csw, &cswMoved)
                                     : EndQueuedTransfer(Companion, &Stages->Csw, &cswMoved);
    }
    if (end == TransferDone) {
        return queued ? TakeQueuedCsw(Companion, cswEnd, cswMoved) : ReadCsw(Companion, 2);
    }
    if (end != TransferStalled || !NT_SUCCESS(UsbdResetPipe(Companion, DataPipe(Companion, Data)))) {
        return FALSE;
    }
    if (queued && cswEnd == TransferDone) {
        return cswMoved == BOT_CSW_BYTES;
    }
    return ReadCsw(Companion, 2);
}

// BOT 6.3: valid (signature and tag) and meaningful (passed or failed, a residue no larger than
// the transfer); a phase error is neither.
static BOOLEAN TakeCsw(PCOMPANION_EXTENSION Companion, ULONG Tag, ULONG Length, BOT_STATUS *Status)
{
    const UCHAR *csw = Companion->Csw;
    if (Get32(csw) != CSW_SIGNATURE || Get32(csw + 4) != Tag) {
        return FALSE;
    }
    Status->Status = csw[12];
    Status->Residue = Get32(csw + 8);
    return (Status->Status == CSW_PASSED || Status->Status == CSW_FAILED) && Status->Residue <= Length;
}

// TRUE with the CSW's verdict; FALSE after a reset recovery, or when the pipes are still owed
// one and it fails again: then nothing is sent. The residue is the larger of the CSW's and what
// the data stage left unmoved (BOT 6.7.2 and 6.7.3, the host's side): a device that reports
// less than it failed to move does not make lost data good.
static BOOLEAN Exchange(PCOMPANION_EXTENSION Companion, UCHAR Lun, const UCHAR *Cdb,
                        UCHAR CdbLength, const BOT_DATA *Data, BOT_STATUS *Status)
{
    if (Companion->RecoveryOwed && !ResetRecovery(Companion, 1)) {
        return FALSE;
    }
    ULONG tag = BuildCbw(Companion, Lun, Cdb, CdbLength, Data);
    ULONG moved = 0;
    BOT_STAGES stages;
    BOOLEAN answered = SendCbw(Companion, Data, &stages) && MoveDataAndReadCsw(Companion, Data, &stages, &moved) &&
                       TakeCsw(Companion, tag, Data->Length, Status);
    if (!answered) {
        ResetRecovery(Companion, COMPANION_RECOVERY_ATTEMPTS);
        return FALSE;
    }
    if (Status->Residue < Data->Length - moved) {
        Status->Residue = Data->Length - moved;
    }
    return TRUE;
}

static UCHAR StatusFromSense(PCOMPANION_EXTENSION Companion, UCHAR Lun)
{
    const UCHAR cdb[6] = {REQUEST_SENSE, 0, 0, 0, SENSE_BYTES, 0};
    BOT_DATA data = {Companion->Sense, SENSE_BYTES, TRUE};
    BOT_STATUS status;
    CompanionZeroMemory(Companion->Sense, SENSE_BYTES);
    if (!Exchange(Companion, Lun, cdb, sizeof(cdb), &data, &status) || status.Status != CSW_PASSED) {
        return CMD_STATUS_HARDWARE_ERROR;
    }
    return BotDeviceStatusOfSense(Companion->Sense, SENSE_BYTES - status.Residue);
}

// A staged READ(10) or WRITE(10) names its direction with the record's own flags; a direct
// command carries the request's SRB flags beside CMD_FLAG_DIRECT, where only the data-out flag
// sends data to the device.
static BOOLEAN DataIn(ULONG Flags)
{
    if (Flags & CMD_FLAG_DIRECT) {
        return (Flags & CMD_FLAG_REQUEST_DATA_OUT) == 0;
    }
    return (Flags & CMD_FLAG_DATA_OUT) == 0;
}

UCHAR BotCommand(PCOMPANION_EXTENSION Companion, const USB_COMMAND_BLOCK *Record)
{
    // BOT 6.2.1: a CBW for a unit the device does not have, or with no CDB or one longer than
    // 16 bytes, is not meaningful; it is not sent.
    if (Record->Lun > Companion->MaxLun || Record->CdbLength == 0 || Record->CdbLength > CDB_BYTES) {
        return CMD_STATUS_HARDWARE_ERROR;
    }
    BOT_DATA data = {(PVOID)(ULONG_PTR)Record->DataBuffer, Record->DataLength, DataIn(Record->Flags)};
    // A direct data-in command may be answered short (an INQUIRY of 255 bytes with 36) and still
    // succeed, with no residue in the record: what the device does not send must read as zeros,
    // not as what the caller's buffer held. (The adapter clears a staged read's range itself.)
    BOOLEAN mayAnswerShort = (Record->Flags & CMD_FLAG_DIRECT) != 0 && data.In;
    if (mayAnswerShort) {
        CompanionZeroMemory(data.Buffer, data.Length);
    }
    BOT_STATUS status;
    if (!Exchange(Companion, Record->Lun, Record->Cdb, Record->CdbLength, &data, &status)) {
        return CMD_STATUS_HARDWARE_ERROR;
    }
    if (status.Status == CSW_FAILED) {
        return StatusFromSense(Companion, Record->Lun);
    }
    // A staged transfer, or data out, that passed but moved less than asked has lost data.
    return status.Residue != 0 && !mayAnswerShort ? CMD_STATUS_HARDWARE_ERROR : CMD_STATUS_SUCCESS;
}
