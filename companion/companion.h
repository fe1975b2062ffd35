// The companion USB bulk driver: a WDM function driver for a USB mass-storage device of the
// Bulk-Only Transport (class 08, subclass 06, protocol 50). It attaches above the device's PDO,
// configures the device when it starts, enables an interface of GUID_CLASS_I82930_BULK, and
// carries every command record the adapter driver sends as one bulk-only exchange on the
// device's bulk pipes. Private to the companion and its own unit tests.
#pragma once

#include "contract/bulk_interface.h"
#include "companion/entry.h"
#include "companion/platform.h"

// Pool tag "UsbC", in memory order.
#define COMPANION_POOL_TAG 0x43627355

// How long one bulk transfer may take before the companion gives it up and aborts its pipe.
#define COMPANION_TRANSFER_TIMEOUT_MS 5000
// The longest bulk transfer the pipes are opened for: the adapter driver's largest command.
#define COMPANION_MAX_TRANSFER 0x10000
// How many reset recoveries a failed exchange tries before the companion gives up on its pipes.
#define COMPANION_RECOVERY_ATTEMPTS 3u

// Bulk-Only Transport 5.1 and 5.2: the wrappers, and BOT 3.2's highest logical unit.
#define BOT_CBW_BYTES 31
#define BOT_CSW_BYTES 13
#define BOT_HIGHEST_LUN 15
// REQUEST SENSE's fixed-format data (SPC-4 4.5.3).
#define SENSE_BYTES 18

// Where the device is in its plug-and-play life; only a started device takes commands.
typedef enum _COMPANION_STATE {
    CompanionStopped = 0,
    CompanionStarted = 1,
    CompanionRemoved = 2
} COMPANION_STATE;

// The device extension. The wrappers and the sense buffer live here, in nonpaged memory, so that
// the USB stack may move them.
typedef struct _COMPANION_EXTENSION {
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT LowerDevice;     // where requests go down; NULL once removed
    PDEVICE_OBJECT PhysicalDevice;  // the USB device's PDO
    volatile LONG State;            // a COMPANION_STATE
    // Requests inside the driver, plus one that removal takes back; removal waits for zero.
    volatile LONG OutstandingIo;
    // Open file objects on the device, plus one for its place in the device's stack that
    // removal takes back; the last to go deletes the device. The platform unloads the driver
    // with its last device, so no open outlives the driver.
    volatile LONG Holders;
    KEVENT NoOutstandingIo;
    KEVENT ExchangeLock;  // a synchronization event: one bulk-only exchange at a time
    UNICODE_STRING InterfaceName;
    USBD_PIPE_HANDLE BulkIn;
    USBD_PIPE_HANDLE BulkOut;
    UCHAR InterfaceNumber;
    UCHAR MaxLun;
    BOOLEAN RecoveryOwed;  // the last reset recovery failed: a bulk pipe may still be halted
    ULONG LastTag;
    UCHAR Cbw[BOT_CBW_BYTES];
    UCHAR Csw[BOT_CSW_BYTES];
    UCHAR Sense[SENSE_BYTES];
} COMPANION_EXTENSION, *PCOMPANION_EXTENSION;

// Dispatch routines and plug and play (entry.cpp, pnp.cpp, requests.cpp).
NTSTATUS NTAPI CompanionAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
VOID NTAPI CompanionUnload(PDRIVER_OBJECT DriverObject);
NTSTATUS NTAPI CompanionCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI CompanionClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI CompanionPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI CompanionPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI CompanionInternalControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// The device's state as another thread may have just set it: a full barrier, as on the platform.
FORCEINLINE COMPANION_STATE CompanionStateOf(PCOMPANION_EXTENSION Companion)
{
    return (COMPANION_STATE)InterlockedOr(&Companion->State, 0);
}

// A request's way in and out while the device may be removed: FALSE once it is.
BOOLEAN CompanionEnter(PCOMPANION_EXTENSION Companion);
VOID CompanionLeave(PCOMPANION_EXTENSION Companion);
NTSTATUS CompanionCompleteRequest(PIRP Irp, NTSTATUS Status);
// What a request that the device cannot serve is answered with: a removed device's status, or
// that of a device not yet started.
NTSTATUS CompanionNotServing(PCOMPANION_EXTENSION Companion);
// Drops one hold on the device (an open's, or its place in the stack); the last deletes it.
VOID CompanionReleaseDevice(PCOMPANION_EXTENSION Companion);

// Configuring the device when it starts, and letting it go (configure.cpp).
NTSTATUS CompanionConfigure(PCOMPANION_EXTENSION Companion);
VOID CompanionDeconfigure(PCOMPANION_EXTENSION Companion);

// Asks for the adapter driver's service to be loaded, once a device has started (adapter_load.cpp).
VOID CompanionRequestAdapterLoad(PCOMPANION_EXTENSION Companion);

// The USB driver stack's requests, each sent and waited for (usbd.cpp). A bulk transfer that
// takes longer than the time-out has its pipe aborted and ends cancelled.
typedef enum _TRANSFER_END { TransferDone, TransferStalled, TransferFailed } TRANSFER_END;

TRANSFER_END UsbdBulkTransfer(PCOMPANION_EXTENSION Companion, USBD_PIPE_HANDLE Pipe, PVOID Buffer,
                              ULONG Length, BOOLEAN In, PULONG Moved);

// A bulk transfer sent and waited for apart, so that another may be sent meanwhile: its URB,
// and its request's event and status block, live with it until it has been waited for.
typedef struct _USBD_TRANSFER {
    struct _URB_BULK_OR_INTERRUPT_TRANSFER Urb;
    KEVENT Done;
    IO_STATUS_BLOCK IoStatus;
    NTSTATUS Sent;  // the stack's answer to the request: STATUS_PENDING while it is under way
} USBD_TRANSFER, *PUSBD_TRANSFER;

VOID UsbdStartBulkTransfer(PCOMPANION_EXTENSION Companion, USBD_PIPE_HANDLE Pipe, PVOID Buffer,
                           ULONG Length, BOOLEAN In, PUSBD_TRANSFER Transfer);
// Whether a started transfer is still with the stack, not yet ended.
BOOLEAN UsbdTransferUnderWay(PUSBD_TRANSFER Transfer);
// Waits for a started transfer's end, with the time-out of every bulk transfer.
TRANSFER_END UsbdFinishBulkTransfer(PCOMPANION_EXTENSION Companion, PUSBD_TRANSFER Transfer,
                                    PULONG Moved);
// Ends the transfers the stack still holds on the pipe: those the device has not answered end
// cancelled.
NTSTATUS UsbdAbortPipe(PCOMPANION_EXTENSION Companion, USBD_PIPE_HANDLE Pipe);
NTSTATUS UsbdClassRequest(PCOMPANION_EXTENSION Companion, UCHAR Request, PVOID Buffer,
                          ULONG Length, BOOLEAN In, PULONG Moved);
NTSTATUS UsbdGetDescriptor(PCOMPANION_EXTENSION Companion, UCHAR Type, PVOID Buffer, ULONG Length,
                           PULONG Moved);
NTSTATUS UsbdSelectConfiguration(PCOMPANION_EXTENSION Companion,
                                 struct _URB_SELECT_CONFIGURATION *Urb);
NTSTATUS UsbdResetPipe(PCOMPANION_EXTENSION Companion, USBD_PIPE_HANDLE Pipe);

// One command record as a bulk-only exchange: its device status code (bulk_only.cpp).
UCHAR BotCommand(PCOMPANION_EXTENSION Companion, const USB_COMMAND_BLOCK *Record);

// What a failed command's sense data means as a device status code (sense.cpp).
UCHAR BotDeviceStatusOfSense(const UCHAR *Sense, ULONG Length);

VOID CompanionZeroMemory(PVOID Buffer, ULONG Count);
