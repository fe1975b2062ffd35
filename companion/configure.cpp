// Configuring the device when its stack starts: its descriptors, the Bulk-Only Transport mass-
// storage interface and its two bulk endpoints, the configuration with that interface's pipes,
// and the number of logical units (GET MAX LUN). The descriptors come from the device, so every
// length in them is checked against what was read before it is followed, and a device the
// companion cannot drive soundly (no bulk endpoint of each direction with a usable packet size)
// is refused, with why in the debug output.
#include "companion/companion.h"

#define MASS_STORAGE_CLASS 0x08
#define SCSI_TRANSPARENT_SUBCLASS 0x06
#define BULK_ONLY_PROTOCOL 0x50
#define GET_MAX_LUN 0xFE

typedef struct _BULK_ONLY_INTERFACE {
    const USB_INTERFACE_DESCRIPTOR *Interface;
    ULONG Endpoints;  // endpoint descriptors that follow it
    BOOLEAN BulkIn;   // among them, a bulk endpoint of each direction with a usable packet size
    BOOLEAN BulkOut;
} BULK_ONLY_INTERFACE;

static PVOID AllocateNonPaged(ULONG Bytes)
{
    return ExAllocatePoolWithTag(NonPagedPool, Bytes, COMPANION_POOL_TAG);
}

static BOOLEAN IsBulkOnly(const USB_INTERFACE_DESCRIPTOR *Interface)
{
    return Interface->bInterfaceClass == MASS_STORAGE_CLASS &&
           Interface->bInterfaceSubClass == SCSI_TRANSPARENT_SUBCLASS &&
           Interface->bInterfaceProtocol == BULK_ONLY_PROTOCOL && Interface->bAlternateSetting == 0;
}

// A packet size that can carry a transaction: wMaxPacketSize's low eleven bits (USB 2.0 9.6.6).
static BOOLEAN UsablePacketSize(USHORT MaxPacketSize)
{
    return (MaxPacketSize & 0x07FF) != 0;
}

// The stack takes a setting described twice as its first description: so does the companion,
// so that the pipes it is given are those of the interface it chose. The descriptors before At
// have been checked already.
static BOOLEAN DescribedBefore(const UCHAR *Configuration, ULONG At, const USB_INTERFACE_DESCRIPTOR *Interface)
{
    for (ULONG before = sizeof(USB_CONFIGURATION_DESCRIPTOR); before < At; before += Configuration[before]) {
        const USB_INTERFACE_DESCRIPTOR *earlier = (const USB_INTERFACE_DESCRIPTOR *)(Configuration + before);
        if (earlier->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE &&
            earlier->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
            earlier->bInterfaceNumber == Interface->bInterfaceNumber &&
            earlier->bAlternateSetting == Interface->bAlternateSetting) {
            return TRUE;
        }
    }
    return FALSE;
}

static VOID CountEndpoint(const USB_COMMON_DESCRIPTOR *Descriptor, BULK_ONLY_INTERFACE *Found)
{
    ++Found->Endpoints;
    if (Descriptor->bLength < sizeof(USB_ENDPOINT_DESCRIPTOR)) {
        return;
    }
    const UCHAR *endpoint = (const UCHAR *)Descriptor;
    USHORT maxPacketSize = (USHORT)(endpoint[4] | endpoint[5] << 8);
    if ((endpoint[3] & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_BULK || !UsablePacketSize(maxPacketSize)) {
        return;
    }
    if (endpoint[2] & USB_ENDPOINT_DIRECTION_MASK) {
        Found->BulkIn = TRUE;
    } else {
        Found->BulkOut = TRUE;
    }
}

// Walks the descriptors that follow the configuration's own for a bulk-only mass-storage
// interface the companion can drive; NULL when there is one, else why there is none.
static PCSTR FindBulkOnlyInterface(const UCHAR *Configuration, ULONG Length, BULK_ONLY_INTERFACE *Found)
{
    CompanionZeroMemory(Found, sizeof(*Found));
    ULONG at = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    while (at + sizeof(USB_COMMON_DESCRIPTOR) <= Length) {
        const USB_COMMON_DESCRIPTOR *descriptor = (const USB_COMMON_DESCRIPTOR *)(Configuration + at);
        if (descriptor->bLength < sizeof(USB_COMMON_DESCRIPTOR) || at + descriptor->bLength > Length) {
            return "a descriptor in its configuration runs past the configuration's end";
        }
        if (descriptor->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) {
            if (Found->Interface != NULL) {
                break;
            }
            const USB_INTERFACE_DESCRIPTOR *setting = (const USB_INTERFACE_DESCRIPTOR *)descriptor;
            if (descriptor->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) && IsBulkOnly(setting) &&
                !DescribedBefore(Configuration, at, setting)) {
                Found->Interface = setting;
            }
        } else if (descriptor->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE && Found->Interface != NULL) {
            CountEndpoint(descriptor, Found);
        }
        at += descriptor->bLength;
    }
    if (Found->Interface == NULL) {
        return "it has no Bulk-Only mass-storage interface";
    }
    if (Found->Endpoints != Found->Interface->bNumEndpoints) {
        return "its interface names another number of endpoints than it describes";
    }
    if (!Found->BulkIn || !Found->BulkOut) {
        return "its interface has no bulk-in and bulk-out endpoint with a usable packet size";
    }
    return NULL;
}

// The configuration descriptor whole: its header first, for the total length.
static PUCHAR ReadConfiguration(PCOMPANION_EXTENSION Companion, PULONG Length)
{
    USB_CONFIGURATION_DESCRIPTOR *header =
        (USB_CONFIGURATION_DESCRIPTOR *)AllocateNonPaged(sizeof(USB_CONFIGURATION_DESCRIPTOR));
    if (header == NULL) {
        return NULL;
    }
    ULONG moved = 0;
    NTSTATUS status = UsbdGetDescriptor(Companion, USB_CONFIGURATION_DESCRIPTOR_TYPE, header,
                                        sizeof(*header), &moved);
    ULONG total = header->wTotalLength;
    ExFreePool(header);
    if (!NT_SUCCESS(status) || moved != sizeof(*header) || total < sizeof(*header)) {
        return NULL;
    }
    PUCHAR configuration = (PUCHAR)AllocateNonPaged(total);
    if (configuration == NULL) {
        return NULL;
    }
    status = UsbdGetDescriptor(Companion, USB_CONFIGURATION_DESCRIPTOR_TYPE, configuration, total, &moved);
    if (!NT_SUCCESS(status) || moved != total) {
        ExFreePool(configuration);
        return NULL;
    }
    *Length = total;
    return configuration;
}

static BOOLEAN IsMassStorageDevice(PCOMPANION_EXTENSION Companion)
{
    USB_DEVICE_DESCRIPTOR *device = (USB_DEVICE_DESCRIPTOR *)AllocateNonPaged(sizeof(USB_DEVICE_DESCRIPTOR));
    if (device == NULL) {
        return FALSE;
    }
    ULONG moved = 0;
    NTSTATUS status = UsbdGetDescriptor(Companion, USB_DEVICE_DESCRIPTOR_TYPE, device, sizeof(*device), &moved);
    BOOLEAN usable = NT_SUCCESS(status) && moved == sizeof(*device) &&
                     device->bDescriptorType == USB_DEVICE_DESCRIPTOR_TYPE &&
                     device->bNumConfigurations != 0;
    ExFreePool(device);
    return usable;
}

// Takes the first bulk-in and bulk-out pipe with a usable packet size the stack opened for the
// interface.
static NTSTATUS TakePipes(PCOMPANION_EXTENSION Companion, const USBD_INTERFACE_INFORMATION *Interface)
{
    for (ULONG i = 0; i < Interface->NumberOfPipes; ++i) {
        const USBD_PIPE_INFORMATION *pipe = &Interface->Pipes[i];
        if (pipe->PipeType != UsbdPipeTypeBulk || !UsablePacketSize(pipe->MaximumPacketSize)) {
            continue;
        }
        USBD_PIPE_HANDLE *taken = (pipe->EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) ? &Companion->BulkIn
                                                                                         : &Companion->BulkOut;
        if (*taken == NULL) {
            *taken = pipe->PipeHandle;
        }
    }
    return Companion->BulkIn != NULL && Companion->BulkOut != NULL ? STATUS_SUCCESS
                                                                   : STATUS_NOT_SUPPORTED;
}

// A device the companion does not start is named in the debug output with why: the start
// request's status alone cannot say.
static NTSTATUS Refuse(NTSTATUS Status, PCSTR Why)
{
    DbgPrint("bulkusb: the device is not started: %s\n", Why);
    return Status;
}

// One interface in the request: a configuration with others beside it is not this driver's.
static NTSTATUS SelectInterface(PCOMPANION_EXTENSION Companion, PUCHAR Configuration,
                                const BULK_ONLY_INTERFACE *Found)
{
    if (((USB_CONFIGURATION_DESCRIPTOR *)Configuration)->bNumInterfaces != 1) {
        return Refuse(STATUS_NOT_SUPPORTED, "its configuration has other interfaces beside the mass-storage one");
    }
    ULONG pipes = Found->Endpoints != 0 ? Found->Endpoints : 1;
    ULONG interfaceBytes = sizeof(USBD_INTERFACE_INFORMATION) + (pipes - 1) * sizeof(USBD_PIPE_INFORMATION);
    ULONG urbBytes = sizeof(struct _URB_SELECT_CONFIGURATION) + (pipes - 1) * sizeof(USBD_PIPE_INFORMATION);
    struct _URB_SELECT_CONFIGURATION *urb = (struct _URB_SELECT_CONFIGURATION *)AllocateNonPaged(urbBytes);
    if (urb == NULL) {
        return Refuse(STATUS_INSUFFICIENT_RESOURCES, "no nonpaged pool for its select-configuration request");
    }
    CompanionZeroMemory(urb, urbBytes);
    urb->Hdr.Length = (USHORT)urbBytes;
    urb->Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->ConfigurationDescriptor = (PUSB_CONFIGURATION_DESCRIPTOR)Configuration;
    urb->Interface.Length = (USHORT)interfaceBytes;
    urb->Interface.InterfaceNumber = Found->Interface->bInterfaceNumber;
    urb->Interface.AlternateSetting = Found->Interface->bAlternateSetting;
    for (ULONG i = 0; i < pipes; ++i) {
        urb->Interface.Pipes[i].MaximumTransferSize = COMPANION_MAX_TRANSFER;
    }
    NTSTATUS status = UsbdSelectConfiguration(Companion, urb);
    if (!NT_SUCCESS(status)) {
        status = Refuse(status, "the USB stack refused its configuration");
    } else {
        Companion->InterfaceNumber = Found->Interface->bInterfaceNumber;
        status = TakePipes(Companion, &urb->Interface);
        if (!NT_SUCCESS(status)) {
            Refuse(status, "the USB stack opened no bulk-in and bulk-out pipe with a usable packet size");
        }
    }
    ExFreePool(urb);
    return status;
}

// BOT 3.2: a device with one unit may stall GET MAX LUN; an answer above 15 is no answer.
static UCHAR ReadMaxLun(PCOMPANION_EXTENSION Companion)
{
    ULONG moved = 0;
    Companion->Sense[0] = 0;
    NTSTATUS status = UsbdClassRequest(Companion, GET_MAX_LUN, Companion->Sense, 1, TRUE, &moved);
    if (!NT_SUCCESS(status) || moved != 1 || Companion->Sense[0] > BOT_HIGHEST_LUN) {
        return 0;
    }
    return Companion->Sense[0];
}

NTSTATUS CompanionConfigure(PCOMPANION_EXTENSION Companion)
{
    if (!IsMassStorageDevice(Companion)) {
        return Refuse(STATUS_NOT_SUPPORTED, "its device descriptor cannot be read or names no configuration");
    }
    ULONG length = 0;
    PUCHAR configuration = ReadConfiguration(Companion, &length);
    if (configuration == NULL) {
        return Refuse(STATUS_UNSUCCESSFUL, "its configuration descriptor cannot be read whole");
    }
    BULK_ONLY_INTERFACE found;
    PCSTR unusable = FindBulkOnlyInterface(configuration, length, &found);
    NTSTATUS status = unusable == NULL ? SelectInterface(Companion, configuration, &found)
                                       : Refuse(STATUS_NOT_SUPPORTED, unusable);
    ExFreePool(configuration);
    if (NT_SUCCESS(status)) {
        Companion->MaxLun = ReadMaxLun(Companion);
    }
    return status;
}

// Back to the unconfigured state: a select-configuration request without a descriptor.
VOID CompanionDeconfigure(PCOMPANION_EXTENSION Companion)
{
    struct _URB_SELECT_CONFIGURATION urb;
    CompanionZeroMemory(&urb, sizeof(urb));
    urb.Hdr.Length = sizeof(urb);
    urb.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    UsbdSelectConfiguration(Companion, &urb);
    Companion->BulkIn = NULL;
    Companion->BulkOut = NULL;
}
