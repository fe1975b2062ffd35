// The driver's one door to the platform. Every record and routine of the Windows kernel and of
// the SCSI port driver that the driver uses comes through here, under its platform name: from
// the kit headers when the driver is built for Windows, from the project's own declarations of
// the same names otherwise. No other driver file includes a platform header.
#pragma once

#if defined(_WIN32)
// The mingw-w64 kit headers compile as C++ only with these two intrinsics marked as defined.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <ntddk.h>
#include <srb.h>
#include <scsi.h>
#include <ntddscsi.h>
#else
#include "standin/scsiport.h"
#endif
