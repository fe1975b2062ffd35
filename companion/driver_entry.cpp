// The companion's file is loaded by the platform as every driver is: through its DriverEntry.
// Only bulkusb.sys links this; host programs, which link both drivers into one process, call
// UsbCompanionDriverEntry itself.
#include "companion/entry.h"

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    return UsbCompanionDriverEntry(DriverObject, RegistryPath);
}
