// The companion USB bulk driver's entry routine: the one name of it that a host program links
// against, as the loader reaches an image's entry point. It fills the driver object (dispatch
// routines, AddDevice and unload); the plug-and-play manager does the rest. It has a name of its
// own so that it and the adapter driver's DriverEntry can share one host process; bulkusb.sys
// enters through a DriverEntry of its own that hands over to it (driver_entry.cpp). The
// companion's one public header: it needs only the kernel's names, so host programs include it
// without seeing the rest of the companion.
#pragma once

#include "contract/kernel_platform.h"

extern "C" NTSTATUS NTAPI UsbCompanionDriverEntry(PDRIVER_OBJECT DriverObject,
                                                  PUNICODE_STRING RegistryPath);
