// Finding the companion's device again after it has gone, without a restart. The find routine
// registers for arrivals of the companion's interface class; while the device is gone, an
// arrival (and the let-go itself, for a device that came meanwhile) queues one search on a
// system worker thread: opening the interface sends the companion requests, which must not
// wait on the plug-and-play manager's thread that tells of the arrival. A device the search
// accepts is opened and watched as at find time, and then waits for the port driver's side,
// which takes it over only while no command is out: every unit then reports a new medium
// before it serves again, and no command built before the device came can reach it.
#include "adapter/usbbridge/usbbridge.h"

static VOID NTAPI UsbSearchAgain(PVOID Context)
{
    PADAPTER_EXTENSION adapter = (PADAPTER_EXTENSION)Context;
    PDEVICE_OBJECT device = NULL;
    PFILE_OBJECT file = NULL;
    UCHAR units = 0;
    if (InterlockedOr(&adapter->UsbDeviceState, 0) == USB_DEVICE_GONE &&
        UsbFindDevice(&device, &file, &units)) {
        adapter->UsbDeviceObject = device;
        adapter->UsbFileObject = file;
        adapter->UsbFoundLunCount = units;
        // Found before it is watched: its removal, told once watched, then finds it.
        InterlockedExchange(&adapter->UsbDeviceState, USB_DEVICE_FOUND_AGAIN);
        UsbWatchDevice(adapter);
    }
    InterlockedExchange(&adapter->UsbSearchQueued, FALSE);
}

// One search at a time; an arrival while one is queued or running is left to it.
VOID UsbLookForDevice(PADAPTER_EXTENSION Adapter)
{
    if (InterlockedExchange(&Adapter->UsbSearchQueued, TRUE) != FALSE) {
        return;
    }
    ExInitializeWorkItem(&Adapter->UsbSearchItem, UsbSearchAgain, Adapter);
    ExQueueWorkItem(&Adapter->UsbSearchItem, DelayedWorkQueue);
}

static NTSTATUS NTAPI UsbInterfaceChange(PVOID NotificationStructure, PVOID Context)
{
    PDEVICE_INTERFACE_CHANGE_NOTIFICATION notification =
        (PDEVICE_INTERFACE_CHANGE_NOTIFICATION)NotificationStructure;
    PADAPTER_EXTENSION adapter = (PADAPTER_EXTENSION)Context;
    if (UsbSameEvent(&notification->Event, &GUID_DEVICE_INTERFACE_ARRIVAL) &&
        InterlockedOr(&adapter->UsbDeviceState, 0) == USB_DEVICE_GONE) {
        UsbLookForDevice(adapter);
    }
    return STATUS_SUCCESS;
}

// For the adapter's life: a legacy miniport is never unloaded.
VOID UsbWatchForArrival(PADAPTER_EXTENSION Adapter)
{
    IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0,
                                   (PVOID)&GUID_CLASS_I82930_BULK, AdapterDriverObject,
                                   UsbInterfaceChange, Adapter, &Adapter->UsbArrivalEntry);
}

// The device's calls count from one again, before it is served; a removal that came first takes
// the device back, and the count with it.
BOOLEAN UsbServeDeviceFoundAgain(PADAPTER_EXTENSION Adapter, PUCHAR LunCount)
{
    if (InterlockedOr(&Adapter->UsbDeviceState, 0) != USB_DEVICE_FOUND_AGAIN) {
        return FALSE;
    }
    KeClearEvent(&Adapter->UsbCallsEnded);
    InterlockedIncrement(&Adapter->UsbCallsInFlight);
    if (InterlockedCompareExchange(&Adapter->UsbDeviceState, USB_DEVICE_SERVING,
                                   USB_DEVICE_FOUND_AGAIN) != USB_DEVICE_FOUND_AGAIN) {
        UsbEndCall(Adapter);
        return FALSE;
    }
    *LunCount = Adapter->UsbFoundLunCount;
    return TRUE;
}
