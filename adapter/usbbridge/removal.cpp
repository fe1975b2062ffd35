// Letting go of the companion's device when it goes. The adapter holds the device through the
// file object of the open that found it; the platform unloads the companion once its last device
// is deleted, so the adapter must not call it after that. It registers for the device's
// target-device changes on that file object; when the removal is complete (after a surprise
// removal too) it stops starting calls, waits for the call under way to end, and drops the
// registration and the reference. Every later command ends as a hardware error without reaching
// the companion.
#include "adapter/usbbridge/usbbridge.h"

// The driver object is known only in DriverEntry; a plain pointer, set there, needs no global
// constructor.
static PDRIVER_OBJECT AdapterDriverObject;

VOID UsbKeepDriverObject(PDRIVER_OBJECT DriverObject)
{
    AdapterDriverObject = DriverObject;
}

static BOOLEAN SameEvent(const GUID *First, const GUID *Second)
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
    if (InterlockedOr(&Adapter->UsbDeviceGone, 0) != 0) {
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

// Once only, on the plug-and-play manager's thread at PASSIVE_LEVEL: the wait is for a worker
// inside CallUsbIoCtrl, whose request the companion fails once its device has gone.
static VOID LetGoOfDevice(PADAPTER_EXTENSION Adapter)
{
    if (InterlockedExchange(&Adapter->UsbDeviceGone, TRUE) != 0) {
        return;
    }
    UsbEndCall(Adapter);
    KeWaitForSingleObject(&Adapter->UsbCallsEnded, Executive, KernelMode, FALSE, NULL);
    IoUnregisterPlugPlayNotification(Adapter->UsbRemovalEntry);
    Adapter->UsbRemovalEntry = NULL;
    ObfDereferenceObject(Adapter->UsbFileObject);
    Adapter->UsbFileObject = NULL;
}

// A query or a cancelled removal changes nothing: the device serves until it is gone.
static NTSTATUS NTAPI UsbTargetDeviceChange(PVOID NotificationStructure, PVOID Context)
{
    PTARGET_DEVICE_REMOVAL_NOTIFICATION notification =
        (PTARGET_DEVICE_REMOVAL_NOTIFICATION)NotificationStructure;
    if (SameEvent(&notification->Event, &GUID_TARGET_DEVICE_REMOVE_COMPLETE)) {
        LetGoOfDevice((PADAPTER_EXTENSION)Context);
    }
    return STATUS_SUCCESS;
}

// Without a registration the adapter cannot learn of a removal: it keeps its reference for
// good, which keeps the companion loaded, and its commands then fail in the companion.
VOID UsbWatchForRemoval(PADAPTER_EXTENSION Adapter)
{
    Adapter->UsbCallsInFlight = 1;
    Adapter->UsbDeviceGone = FALSE;
    KeInitializeEvent(&Adapter->UsbCallsEnded, NotificationEvent, FALSE);
    IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, Adapter->UsbFileObject,
                                   AdapterDriverObject, UsbTargetDeviceChange, Adapter,
                                   &Adapter->UsbRemovalEntry);
}
