// The companion side of the driver: carrying a command record to the companion on a system
// worker thread, and finding the companion device at start-up.
#pragma once

#include "adapter/miniport/adapter.h"

// The parameter of one queued work item; freed by the worker as its last step.
typedef struct _USB_WORK_CONTEXT {
    PADAPTER_EXTENSION Adapter;
    WORK_QUEUE_ITEM WorkItem;
} USB_WORK_CONTEXT, *PUSB_WORK_CONTEXT;

VOID NTAPI UsbTask(PVOID Context);
VOID SendCmdToUsb(PADAPTER_EXTENSION Adapter);

// Sends one internal device-control request and waits for its end; PASSIVE_LEVEL only.
// A request that cannot be built gives STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS CallUsbIoCtrl(PDEVICE_OBJECT DeviceObject, ULONG IoControlCode, PVOID Argument);

// TRUE: the accepted companion device, and the referenced file object that keeps it valid.
BOOLEAN GetUsbDevObj(PADAPTER_EXTENSION Adapter, PDEVICE_OBJECT *DeviceObject,
                     PFILE_OBJECT *FileObject);

// The hand-over when the companion's device goes (removal.cpp). DriverEntry keeps the driver
// object that the registration names; the find routine starts watching the device it found.
VOID UsbKeepDriverObject(PDRIVER_OBJECT DriverObject);
VOID UsbWatchForRemoval(PADAPTER_EXTENSION Adapter);
// A call to the companion starts only while its device is there (TRUE) and ends with
// UsbEndCall; letting go of the device waits for every call under way to end.
BOOLEAN UsbBeginCall(PADAPTER_EXTENSION Adapter);
VOID UsbEndCall(PADAPTER_EXTENSION Adapter);
