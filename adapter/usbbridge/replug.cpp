// Finding the companion's device again after it has gone, without a restart. The find routine
// registers for arrivals of the companion's interface class; while the device is gone, an
// arrival (and the let-go itself, for a device that came meanwhile) queues one search on a
// system worker thread: opening the interface sends the companion requests, which must not
// wait on the plug-and-play manager's thread that tells of the arrival. A device the search
// accepts is opened and watched as at find time, and then waits for the port driver's side,
// which takes it over only while no command is out: every unit then reports a new medium
// before it serves again, and no command built before the device came can reach it.
#include "adapter/usbbridge/usbbridge.h"

// A device the search accepts is watched before the port driver's side may take it.
static VOID SearchOnce(PADAPTER_EXTENSION Adapter)
{
    PDEVICE_OBJECT device = NULL;
    PFILE_OBJECT file = NULL;
    UCHAR units = 0;
    if (InterlockedOr(&Adapter->UsbDeviceState, 0) == USB_DEVICE_GONE &&
        UsbFindDevice(&device, &file, &units)) {
        Adapter->UsbDeviceObject = device;
        Adapter->UsbFileObject = file;
        Adapter->UsbFoundLunCount = units;
        UsbWatchDevice(Adapter, USB_DEVICE_FOUND_AGAIN);
    }
}

// An arrival during a search may come after the search listed the interfaces: the search looks
// again for as long as searches were asked for while it looked.
static VOID NTAPI UsbSearchAgain(PVOID Context)
{
    PADAPTER_EXTENSION adapter = (PADAPTER_EXTENSION)Context;
    LONG asked = 0;
    do {
        asked = InterlockedOr(&adapter->UsbSearchesAsked, 0);
        SearchOnce(adapter);
    } while (InterlockedCompareExchange(&adapter->UsbSearchesAsked, 0, asked) != asked);
}

// One search at a time: an ask while one is queued or running is counted, and that one looks
// again.
VOID UsbLookForDevice(PADAPTER_EXTENSION Adapter)
{
    if (InterlockedIncrement(&Adapter->UsbSearchesAsked) != 1) {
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
