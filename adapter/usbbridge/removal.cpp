// Letting go of the companion's device when it goes. The adapter holds the device through the
// file object of the open that found it; the platform unloads the companion once its last device
// is deleted, so the adapter must not call it after that. It registers for the device's
// target-device changes on that file object; when the removal is complete (after a surprise
// removal too) it stops starting calls, waits for the call under way to end, and drops the
// registration and the reference. Every later command ends as a hardware error without reaching
// the companion, until a device is found again (replug.cpp).
#include "adapter/usbbridge/usbbridge.h"
#include "contract/bulk_interface.h"

// The driver object is known only in DriverEntry; a plain pointer, set there, needs no global
// constructor.
PDRIVER_OBJECT AdapterDriverObject;

VOID UsbKeepDriverObject(PDRIVER_OBJECT DriverObject)
{
    AdapterDriverObject = DriverObject;
}

BOOLEAN UsbSameEvent(const GUID *First, const GUID *Second)
{
    const UCHAR *first = (const UCHAR *)First;
    const UCHAR *second = (const UCHAR *)Second;
    for (ULONG i = 0; i < sizeof(GUID); ++i) {
        if (first[i] != second[i]) {
            return FALSE;
        }
    }
    return TRUE;
}

BOOLEAN UsbBeginCall(PADAPTER_EXTENSION Adapter)
{
    InterlockedIncrement(&Adapter->UsbCallsInFlight);
    if (InterlockedOr(&Adapter->UsbDeviceState, 0) != USB_DEVICE_SERVING) {
        UsbEndCall(Adapter);
        return FALSE;
    }
    return TRUE;
}

VOID UsbEndCall(PADAPTER_EXTENSION Adapter)
{
    if (InterlockedDecrement(&Adapter->UsbCallsInFlight) == 0) {
        KeSetEvent(&Adapter->UsbCallsEnded, 0, FALSE);
    }
}

// Whether an interface of the companion's class is enabled now: a device that arrived while
// this one was still served, which no arrival will announce again.
static BOOLEAN AnotherDeviceOffered(VOID)
{
    PWSTR list = NULL;
    IoGetDeviceInterfaces(&GUID_CLASS_I82930_BULK, NULL, 0, &list);
    if (list == NULL) {
        return FALSE;
    }
    BOOLEAN offered = list[0] != 0;
    ExFreePool(list);
    return offered;
}

// Once for each device, on the plug-and-play manager's thread at PASSIVE_LEVEL: the wait is for
// a worker inside CallUsbIoCtrl, whose request the companion fails once its device has gone. A
// device found again but not yet served has no call to wait for.
static VOID LetGoOfDevice(PADAPTER_EXTENSION Adapter)
{
    // Taken while the device is still this one's: once it is gone, a search may write anew.
    PVOID entry = Adapter->UsbRemovalEntry;
    PFILE_OBJECT file = Adapter->UsbFileObject;
    LONG previous = InterlockedExchange(&Adapter->UsbDeviceState, USB_DEVICE_GONE);
    if (previous == USB_DEVICE_GONE) {
        return;
    }
    if (previous == USB_DEVICE_SERVING) {
        UsbEndCall(Adapter);
        KeWaitForSingleObject(&Adapter->UsbCallsEnded, Executive, KernelMode, FALSE, NULL);
    }
    IoUnregisterPlugPlayNotification(entry);
    ObfDereferenceObject(file);
    if (AnotherDeviceOffered()) {
        UsbLookForDevice(Adapter);
    }
}

// A query or a cancelled removal changes nothing: the device serves until it is gone.
static NTSTATUS NTAPI UsbTargetDeviceChange(PVOID NotificationStructure, PVOID Context)
{
    PTARGET_DEVICE_REMOVAL_NOTIFICATION notification =
        (PTARGET_DEVICE_REMOVAL_NOTIFICATION)NotificationStructure;
    if (UsbSameEvent(&notification->Event, &GUID_TARGET_DEVICE_REMOVE_COMPLETE)) {
        LetGoOfDevice((PADAPTER_EXTENSION)Context);
    }
    return STATUS_SUCCESS;
}

// Without a registration the adapter cannot learn of a removal: it keeps its reference for
// good, which keeps the companion loaded, and its commands then fail in the companion.
VOID UsbWatchDevice(PADAPTER_EXTENSION Adapter)
{
    Adapter->UsbRemovalEntry = NULL;
    IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, Adapter->UsbFileObject,
                                   AdapterDriverObject, UsbTargetDeviceChange, Adapter,
                                   &Adapter->UsbRemovalEntry);
}

VOID UsbWatchForRemoval(PADAPTER_EXTENSION Adapter)
{
    Adapter->UsbCallsInFlight = 1;
    Adapter->UsbDeviceState = USB_DEVICE_SERVING;
    KeInitializeEvent(&Adapter->UsbCallsEnded, NotificationEvent, FALSE);
    UsbWatchDevice(Adapter);
    UsbWatchForArrival(Adapter);
}
