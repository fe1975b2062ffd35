// What the driver speaks with the companion USB bulk driver: its device interface class and
// its three internal device-control requests.
#pragma once

#include "miniport/platform.h"

// {4BD64700-21BC-11D5-8256-D8755BCE6728}
extern "C" const GUID GUID_CLASS_I82930_BULK;

// Argument1: NULL. A status >= 0 accepts the device.
#define IOCTL_BULK_PROBE CTL_CODE(FILE_DEVICE_UNKNOWN, 4, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Argument1: a 2-byte buffer; its first byte receives the number of logical units.
#define IOCTL_BULK_GET_LUN_COUNT CTL_CODE(FILE_DEVICE_UNKNOWN, 6, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Argument1: the adapter's USB_COMMAND_BLOCK; on completion the command has run.
#define IOCTL_BULK_SEND_COMMAND CTL_CODE(FILE_DEVICE_UNKNOWN, 3, METHOD_BUFFERED, FILE_ANY_ACCESS)

static_assert(IOCTL_BULK_PROBE == 0x220010, "probe request code");
static_assert(IOCTL_BULK_GET_LUN_COUNT == 0x220018, "logical-unit count request code");
static_assert(IOCTL_BULK_SEND_COMMAND == 0x22000C, "command request code");

// The access asked for when the companion's interface is opened.
#define COMPANION_DESIRED_ACCESS 0x1F03FF
