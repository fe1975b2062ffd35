// The driver's one door to the platform. Every record and routine of the Windows kernel and of
// the SCSI port driver that the driver uses comes through here, under its platform name: from
// the kit headers when the driver is built for Windows, from the project's own declarations of
// the same names otherwise. No other driver file includes a platform header.
#pragma once

#include "contract/kernel_platform.h"

#if defined(_WIN32)
#include <srb.h>
#include <scsi.h>
#include <ntddscsi.h>
// The plug-and-play notification events the adapter looks for, with the platform's values:
// defined here, since the kit's header of events would put every one of them into the file.
#include <initguid.h>
DEFINE_GUID(GUID_TARGET_DEVICE_REMOVE_COMPLETE, 0xcb3a4008, 0x46f0, 0x11d0, 0xb0, 0x8f, 0x00, 0x60,
            0x97, 0x13, 0x05, 0x3f);
DEFINE_GUID(GUID_DEVICE_INTERFACE_ARRIVAL, 0xcb3a4004, 0x46f0, 0x11d0, 0xb0, 0x8f, 0x00, 0x60,
            0x97, 0x13, 0x05, 0x3f);
#else
#include "standin/scsiport.h"
#endif
