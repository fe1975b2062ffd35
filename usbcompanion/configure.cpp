// Configuring the device when its stack starts: its descriptors, the Bulk-Only Transport mass-
// storage interface and its two bulk endpoints, the configuration with that interface's pipes,
// and the number of logical units (GET MAX LUN). The descriptors come from the device, so every
// length in them is checked against what was read before it is followed.
#include "usbcompanion/companion.h"

#define MASS_STORAGE_CLASS 0x08
#define SCSI_TRANSPARENT_SUBCLASS 0x06
#define BULK_ONLY_PROTOCOL 0x50
#define GET_MAX_LUN 0xFE

typedef struct _BULK_ONLY_INTERFACE {
    const USB_INTERFACE_DESCRIPTOR *Interface;
    ULONG Endpoints;  // endpoint descriptors that follow it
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

// Walks the descriptors that follow the configuration's own; FALSE when none is a bulk-only
// mass-storage interface or a descriptor runs past the end.
static BOOLEAN FindBulkOnlyInterface(const UCHAR *Configuration, ULONG Length,
                                     BULK_ONLY_INTERFACE *Found)
{
    Found->Interface = NULL;
    Found->Endpoints = 0;
    ULONG at = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    while (at + sizeof(USB_COMMON_DESCRIPTOR) <= Length) {
        const USB_COMMON_DESCRIPTOR *descriptor = (const USB_COMMON_DESCRIPTOR *)(Configuration + at);
        if (descriptor->bLength < sizeof(USB_COMMON_DESCRIPTOR) || at + descriptor->bLength > Length) {
            return FALSE;
        }
        if (descriptor->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) {
            if (Found->Interface != NULL) {
                break;
            }
            if (descriptor->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
                IsBulkOnly((const USB_INTERFACE_DESCRIPTOR *)descriptor)) {
                Found->Interface = (const USB_INTERFACE_DESCRIPTOR *)descriptor;
            }
        } else if (descriptor->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE && Found->Interface != NULL) {
            ++Found->Endpoints;
        }
        at += descriptor->bLength;
    }
    return Found->Interface != NULL && Found->Endpoints == Found->Interface->bNumEndpoints;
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

// Takes the bulk-in and bulk-out pipes the stack opened for the interface.
static NTSTATUS TakePipes(PCOMPANION_EXTENSION Companion, const USBD_INTERFACE_INFORMATION *Interface)
{
    for (ULONG i = 0; i < Interface->NumberOfPipes; ++i) {
        const USBD_PIPE_INFORMATION *pipe = &Interface->Pipes[i];
        if (pipe->PipeType != UsbdPipeTypeBulk) {
            continue;
        }
        if (pipe->EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) {
            Companion->BulkIn = pipe->PipeHandle;
        } else {
            Companion->BulkOut = pipe->PipeHandle;
        }
    }
    return Companion->BulkIn != NULL && Companion->BulkOut != NULL ? STATUS_SUCCESS
                                                                   : STATUS_NOT_SUPPORTED;
}

// One interface in the request: a configuration with others beside it is not this driver's.
static NTSTATUS SelectInterface(PCOMPANION_EXTENSION Companion, PUCHAR Configuration,
                                const BULK_ONLY_INTERFACE *Found)
{
    if (((USB_CONFIGURATION_DESCRIPTOR *)Configuration)->bNumInterfaces != 1) {
        return STATUS_NOT_SUPPORTED;
    }
    ULONG pipes = Found->Endpoints != 0 ? Found->Endpoints : 1;
    ULONG interfaceBytes = sizeof(USBD_INTERFACE_INFORMATION) + (pipes - 1) * sizeof(USBD_PIPE_INFORMATION);
    ULONG urbBytes = sizeof(struct _URB_SELECT_CONFIGURATION) + (pipes - 1) * sizeof(USBD_PIPE_INFORMATION);
    struct _URB_SELECT_CONFIGURATION *urb = (struct _URB_SELECT_CONFIGURATION *)AllocateNonPaged(urbBytes);
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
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
    if (NT_SUCCESS(status)) {
        Companion->InterfaceNumber = Found->Interface->bInterfaceNumber;
        status = TakePipes(Companion, &urb->Interface);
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
        return STATUS_NOT_SUPPORTED;
    }
    ULONG length = 0;
    PUCHAR configuration = ReadConfiguration(Companion, &length);
    if (configuration == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    BULK_ONLY_INTERFACE found;
    NTSTATUS status = FindBulkOnlyInterface(configuration, length, &found)
                          ? SelectInterface(Companion, configuration, &found)
                          : STATUS_NOT_SUPPORTED;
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
