// The routines of the SCSI miniport: callbacks registered with the port driver, the command
// path, sense mapping and the byte helpers.
#pragma once

#include "adapter/miniport/adapter.h"

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// Port driver callbacks; the device extension is the adapter's ADAPTER_EXTENSION.
ULONG NTAPI AtapiFindController(PVOID DeviceExtension, PVOID HwContext, PVOID BusInformation,
                                PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                                PBOOLEAN Again);
BOOLEAN NTAPI AtapiHwInitialize(PVOID DeviceExtension);
BOOLEAN NTAPI AtapiStartIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);
BOOLEAN NTAPI AtapiResetController(PVOID DeviceExtension, ULONG PathId);
VOID NTAPI IdeInterrupt(PVOID DeviceExtension);

// The command path. Each returns an SRB status; SRB_STATUS_PENDING means the poll finishes it.
ULONG IdeSendCommand(PADAPTER_EXTENSION DeviceExtension, PSCSI_REQUEST_BLOCK Srb);
ULONG IdeReadWrite(PADAPTER_EXTENSION DeviceExtension, PSCSI_REQUEST_BLOCK Srb);
ULONG MapError(PADAPTER_EXTENSION DeviceExtension, PSCSI_REQUEST_BLOCK Srb, UCHAR DeviceStatus);
VOID ScsiCopyBufferBytes(PUCHAR RequestBuffer, PUCHAR BounceBuffer, ULONG ByteCount,
                         BOOLEAN ToRequest);

// Hands back the request the adapter holds (or a request it never took, while it holds none)
// and asks for the next: the one way dispatch and the poll complete a request.
VOID AtapiCompleteRequest(PADAPTER_EXTENSION DeviceExtension, PSCSI_REQUEST_BLOCK Srb,
                          ULONG Status);

// Whether the driver's parameter string (the find routine's argument string, NULL when the
// service has none) leaves the adapter to ask for a fine clock tick.
BOOLEAN AtapiFineTimerWanted(const CHAR *ArgumentString);

// A device found again (new_medium.cpp): taken over from AtapiStartIo while no command is out;
// TRUE when the unit's command is to be answered with its unit attention instead (units 0 to
// 3 only).
VOID AtapiTakeDeviceFoundAgain(PADAPTER_EXTENSION DeviceExtension);
BOOLEAN AtapiTakeUnitAttention(PADAPTER_EXTENSION DeviceExtension, PSCSI_REQUEST_BLOCK Srb);

// Byte helpers.
VOID AtapiZeroMemory(PVOID Buffer, ULONG Count);
VOID AtapiCopyMemory(PVOID Destination, const VOID *Source, ULONG Count);
LONG AtapiStringCmp(const CHAR *First, const CHAR *Second, ULONG Count);
