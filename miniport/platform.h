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
#else
#include "standin/scsiport.h"
#endif
