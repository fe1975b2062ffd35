// Finding the companion device at start-up among the interfaces of its class.
#include "adapter/usbbridge/usbbridge.h"
#include "contract/bulk_interface.h"

// Asks an accepted device for its number of logical units. The buffer starts zeroed, so a
// companion that fails the request or never writes it reports no units rather than garbage.
static UCHAR ReadLunCount(PDEVICE_OBJECT Device)
{
    UCHAR count[BULK_LUN_COUNT_BYTES] = {0};
    CallUsbIoCtrl(Device, IOCTL_BULK_GET_LUN_COUNT, count);
    return count[0];
}

// Opens one interface and probes it. The open's reference on the file object is what keeps
// the device object valid: an accepted device keeps it for the adapter's life, a rejected one
// drops it at once.
static BOOLEAN ProbeInterface(PUNICODE_STRING Name, PDEVICE_OBJECT *DeviceObject,
                              PFILE_OBJECT *FileObject)
{
    PFILE_OBJECT file = NULL;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(Name, COMPANION_DESIRED_ACCESS, &file, DeviceObject))) {
        return FALSE;
    }
    if (!NT_SUCCESS(CallUsbIoCtrl(*DeviceObject, IOCTL_BULK_PROBE, NULL))) {
        ObfDereferenceObject(file);
        return FALSE;
    }
    *FileObject = file;
    return TRUE;
}

BOOLEAN UsbFindDevice(PDEVICE_OBJECT *DeviceObject, PFILE_OBJECT *FileObject, PUCHAR LunCount)
{
    PWSTR list = NULL;
    IoGetDeviceInterfaces(&GUID_CLASS_I82930_BULK, NULL, 0, &list);
    if (list == NULL) {
        return FALSE;
    }

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, list);
    while (name.Length != 0) {
        if (ProbeInterface(&name, DeviceObject, FileObject)) {
            *LunCount = ReadLunCount(*DeviceObject);
            ExFreePool(list);
            return TRUE;
        }
        RtlInitUnicodeString(&name, (PWSTR)((PUCHAR)name.Buffer + name.Length + sizeof(WCHAR)));
    }
    ExFreePool(list);
    return FALSE;
}

BOOLEAN GetUsbDevObj(PADAPTER_EXTENSION Adapter, PDEVICE_OBJECT *DeviceObject,
                     PFILE_OBJECT *FileObject)
{
    return UsbFindDevice(DeviceObject, FileObject, &Adapter->LunCount);
}
