// The companion driver's one door to the platform: the kernel's records and routines and the
// USB driver stack's descriptors, request blocks and status codes, under their platform names.
// From the kit headers when the driver is built for Windows, from the project's own
// declarations of the same names otherwise. No other file of the companion includes a platform
// header.
#pragma once

#include "contract/kernel_platform.h"

#if defined(_WIN32)
#include <usb.h>
#include <usbioctl.h>
#else
#include "standin/usb.h"
#endif
