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

// The registration and the reference go, then a device that arrived while this one was held is
// looked for. The entry and the file object are the caller's copies, taken while the device was
// still this one's: once it is gone, a search may write anew.
static VOID ReleaseDevice(PADAPTER_EXTENSION Adapter, PVOID Entry, PFILE_OBJECT File)
{
    IoUnregisterPlugPlayNotification(Entry);
    ObfDereferenceObject(File);
    if (AnotherDeviceOffered()) {
        UsbLookForDevice(Adapter);
    }
}

// Marks the device gone, or, while a watch is under way, going; the state it was in. The entry
// and the file object come with it, taken while the device was still this one's: once it is
// gone, a search may write anew. A device gone already is left as it is.
static LONG MarkGoing(PADAPTER_EXTENSION Adapter, PVOID *Entry, PFILE_OBJECT *File)
{
    LONG previous = InterlockedOr(&Adapter->UsbDeviceState, 0);
    while (previous != USB_DEVICE_GONE && previous != USB_DEVICE_GOING_WHILE_WATCHED) {
        *Entry = Adapter->UsbRemovalEntry;
        *File = Adapter->UsbFileObject;
        LONG next = previous == USB_DEVICE_WATCHING ? USB_DEVICE_GOING_WHILE_WATCHED
                                                    : USB_DEVICE_GONE;
        LONG seen = InterlockedCompareExchange(&Adapter->UsbDeviceState, next, previous);
        if (seen == previous) {
            break;
        }
        previous = seen;
    }
    return previous;
}

// Once for each device, on the plug-and-play manager's thread at PASSIVE_LEVEL: the wait is for
// a worker inside CallUsbIoCtrl, whose request the companion fails once its device has gone. A
// device found again but not yet served has no call to wait for. A device still being watched
// is the watch's to let go of, once its own request has ended.
static VOID LetGoOfDevice(PADAPTER_EXTENSION Adapter)
{
    PVOID entry = NULL;
    PFILE_OBJECT file = NULL;
    LONG previous = MarkGoing(Adapter, &entry, &file);
    if (previous == USB_DEVICE_GONE || previous == USB_DEVICE_GOING_WHILE_WATCHED ||
        previous == USB_DEVICE_WATCHING) {
        return;
    }
    if (previous == USB_DEVICE_SERVING) {
        UsbEndCall(Adapter);
        KeWaitForSingleObject(&Adapter->UsbCallsEnded, Executive, KernelMode, FALSE, NULL);
    }
    ReleaseDevice(Adapter, entry, file);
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

// A removal that the plug-and-play manager told before the registration is not told again: the
// device may have been pulled out since it was opened. So the device is asked once more after
// registering; the companion answers STATUS_DELETE_PENDING once its device's removal has begun,
// and the device is then let go of as if the removal had been told. Without a registration the
// adapter cannot learn of a removal: it keeps its reference for good, which keeps the companion
// loaded, and its commands then fail in the companion.
BOOLEAN UsbWatchDevice(PADAPTER_EXTENSION Adapter, LONG Watched)
{
    PFILE_OBJECT file = Adapter->UsbFileObject;
    PVOID entry = NULL;
    InterlockedExchange(&Adapter->UsbDeviceState, USB_DEVICE_WATCHING);
    if (!NT_SUCCESS(IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, file,
                                                   AdapterDriverObject, UsbTargetDeviceChange,
                                                   Adapter, &entry))) {
        Adapter->UsbRemovalEntry = NULL;
        InterlockedExchange(&Adapter->UsbDeviceState, Watched);
        return TRUE;
    }
    Adapter->UsbRemovalEntry = entry;
    if (CallUsbIoCtrl(Adapter->UsbDeviceObject, IOCTL_BULK_PROBE, NULL) != STATUS_DELETE_PENDING &&
        InterlockedCompareExchange(&Adapter->UsbDeviceState, Watched, USB_DEVICE_WATCHING) ==
            USB_DEVICE_WATCHING) {
        return TRUE;
    }
    InterlockedExchange(&Adapter->UsbDeviceState, USB_DEVICE_GONE);
    ReleaseDevice(Adapter, entry, file);
    return FALSE;
}

// Arrivals are watched first, so that none comes unseen between a device let go of here and
// the search that then looks for another. A device let go of at once takes back the count
// that letting go would have.
VOID UsbWatchForRemoval(PADAPTER_EXTENSION Adapter)
{
    Adapter->UsbCallsInFlight = 1;
    Adapter->UsbDeviceState = USB_DEVICE_WATCHING;
    KeInitializeEvent(&Adapter->UsbCallsEnded, NotificationEvent, FALSE);
    UsbWatchForArrival(Adapter);
    if (!UsbWatchDevice(Adapter, USB_DEVICE_SERVING)) {
        UsbEndCall(Adapter);
    }
}
