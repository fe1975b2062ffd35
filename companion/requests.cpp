// The three requests of the companion contract: the probe, the unit count and the command. A
// command's outcome is always written into the record's Status, so that a failure is never
// read as the success a zeroed Status means.
#include "companion/companion.h"

// The device status code is the record's low byte of Status; the rest is not the companion's.
static VOID WriteDeviceStatus(PUSB_COMMAND_BLOCK Record, UCHAR Code)
{
    ((PUCHAR)&Record->Status)[0] = Code;
}

static NTSTATUS Probe(PCOMPANION_EXTENSION Companion)
{
    return CompanionStateOf(Companion) == CompanionStarted ? STATUS_SUCCESS
                                                            : CompanionNotServing(Companion);
}

static NTSTATUS ReportUnitCount(PCOMPANION_EXTENSION Companion, PUCHAR Count)
{
    if (Count == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (CompanionStateOf(Companion) != CompanionStarted) {
        return CompanionNotServing(Companion);
    }
    Count[0] = (UCHAR)(Companion->MaxLun + 1);
    return STATUS_SUCCESS;
}

// The exchange waits for the USB stack: the sender's thread runs at PASSIVE_LEVEL, as the
// contract says; a command from anywhere higher is refused.
static NTSTATUS SendCommand(PCOMPANION_EXTENSION Companion, PUSB_COMMAND_BLOCK Record)
{
    if (Record == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        WriteDeviceStatus(Record, CMD_STATUS_HARDWARE_ERROR);
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    if (!CompanionEnter(Companion)) {
        WriteDeviceStatus(Record, CMD_STATUS_HARDWARE_ERROR);
        return CompanionNotServing(Companion);
    }
    UCHAR code = CMD_STATUS_HARDWARE_ERROR;
    if (CompanionStateOf(Companion) == CompanionStarted) {
        KeWaitForSingleObject(&Companion->ExchangeLock, Executive, KernelMode, FALSE, NULL);
        code = BotCommand(Companion, Record);
        KeSetEvent(&Companion->ExchangeLock, 0, FALSE);
    }
    WriteDeviceStatus(Record, code);
    CompanionLeave(Companion);
    return code == CMD_STATUS_HARDWARE_ERROR ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS NTAPI CompanionInternalControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PCOMPANION_EXTENSION companion = (PCOMPANION_EXTENSION)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
    PVOID argument = location->Parameters.Others.Argument1;
    switch (location->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_BULK_PROBE:
        return CompanionCompleteRequest(Irp, Probe(companion));
    case IOCTL_BULK_GET_LUN_COUNT:
        return CompanionCompleteRequest(Irp, ReportUnitCount(companion, (PUCHAR)argument));
    case IOCTL_BULK_SEND_COMMAND:
        return CompanionCompleteRequest(Irp, SendCommand(companion, (PUSB_COMMAND_BLOCK)argument));
    default:
        return CompanionCompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}
