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

// Where the adapter stands with the companion's device: serving it; gone (let go of, and
// looked for again); found again, opened and watched, until the port driver's side takes it;
// being watched (registering for its removal and asking whether that has begun already); or
// removed while being watched, which the watch then lets go of itself.
#define USB_DEVICE_SERVING 0
#define USB_DEVICE_GONE 1
#define USB_DEVICE_FOUND_AGAIN 2
#define USB_DEVICE_WATCHING 3
#define USB_DEVICE_GOING_WHILE_WATCHED 4

// The hand-over when the companion's device goes (removal.cpp). DriverEntry keeps the driver
// object that the registrations name; the find routine starts watching the device it found.
VOID UsbKeepDriverObject(PDRIVER_OBJECT DriverObject);
extern PDRIVER_OBJECT AdapterDriverObject;
BOOLEAN UsbSameEvent(const GUID *First, const GUID *Second);
VOID UsbWatchForRemoval(PADAPTER_EXTENSION Adapter);
// A call to the companion starts only while its device is served (TRUE) and ends with
// UsbEndCall; letting go of the device waits for every call under way to end.
BOOLEAN UsbBeginCall(PADAPTER_EXTENSION Adapter);
VOID UsbEndCall(PADAPTER_EXTENSION Adapter);
// Registers the file object's removal notification for the device the adapter holds; TRUE
// when the device is watched and in state Watched from now on, FALSE when its removal had
// begun already and the device has been let go of.
BOOLEAN UsbWatchDevice(PADAPTER_EXTENSION Adapter, LONG Watched);

// Finding the device again once it has gone (replug.cpp). The find routine starts watching
// for the companion's interface; letting go of a device looks for another at once.
VOID UsbWatchForArrival(PADAPTER_EXTENSION Adapter);
VOID UsbLookForDevice(PADAPTER_EXTENSION Adapter);
// On the port driver's side, with no command out: TRUE once a device found again is served
// from now on, with its number of units in LunCount.
BOOLEAN UsbServeDeviceFoundAgain(PADAPTER_EXTENSION Adapter, PUCHAR LunCount);

// The search of the interfaces (discovery.cpp), without touching the adapter: TRUE with the
// accepted device, the referenced file object that keeps it valid, and its number of units.
BOOLEAN UsbFindDevice(PDEVICE_OBJECT *DeviceObject, PFILE_OBJECT *FileObject, PUCHAR LunCount);
