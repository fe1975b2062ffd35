// What the adapter driver and the companion USB bulk driver speak: the companion's device
// interface class, the access its interface is opened with, its three internal device-control
// requests, and the fixed 36-byte command record that every command request points to. Both
// sides include this header; nothing here belongs to either side alone.
#pragma once

#include "contract/kernel_platform.h"

// {4BD64700-21BC-11D5-8256-D8755BCE6728}: the class of the interfaces the companion enables.
inline constexpr GUID GUID_CLASS_I82930_BULK = {
    0x4BD64700, 0x21BC, 0x11D5, {0x82, 0x56, 0xD8, 0x75, 0x5B, 0xCE, 0x67, 0x28}};

// The access asked for when the companion's interface is opened.
#define COMPANION_DESIRED_ACCESS 0x1F03FF

// Every request is IRP_MJ_INTERNAL_DEVICE_CONTROL without buffers; the code fixes what the
// stack location's Parameters.Others.Argument1 points to.
// Argument1: NULL. A status >= 0 accepts the device.
#define IOCTL_BULK_PROBE CTL_CODE(FILE_DEVICE_UNKNOWN, 4, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Argument1: a buffer of BULK_LUN_COUNT_BYTES; its first byte receives the number of logical
// units.
#define IOCTL_BULK_GET_LUN_COUNT CTL_CODE(FILE_DEVICE_UNKNOWN, 6, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define BULK_LUN_COUNT_BYTES 2
// Argument1: the sender's USB_COMMAND_BLOCK; on completion the command has run.
#define IOCTL_BULK_SEND_COMMAND CTL_CODE(FILE_DEVICE_UNKNOWN, 3, METHOD_BUFFERED, FILE_ANY_ACCESS)

static_assert(IOCTL_BULK_PROBE == 0x220010, "probe request code");
static_assert(IOCTL_BULK_GET_LUN_COUNT == 0x220018, "logical-unit count request code");
static_assert(IOCTL_BULK_SEND_COMMAND == 0x22000C, "command request code");

// Flags of the command record. A staged record (a READ(10) or WRITE(10) through the adapter's
// bounce buffer) names its direction with CMD_FLAG_DATA_IN or CMD_FLAG_DATA_OUT. A direct
// record carries CMD_FLAG_DIRECT beside the request's own SRB flags, copied as they are: of
// those the companion reads only CMD_FLAG_REQUEST_DATA_OUT (the port driver's
// SRB_FLAGS_DATA_OUT), which sends the data to the device. CMD_FLAG_DONE is the adapter's own
// mark, never copied from a request.
#define CMD_FLAG_DATA_IN 0x02
#define CMD_FLAG_DATA_OUT 0x04
#define CMD_FLAG_DIRECT 0x10
#define CMD_FLAG_REQUEST_DATA_OUT 0x80
#define CMD_FLAG_DONE 0x8000

// Device status codes, the low byte of the record's Status. Whole values, not bit masks.
#define CMD_STATUS_SUCCESS 0x00
#define CMD_STATUS_MEDIUM_ERROR 0x01
#define CMD_STATUS_BECOMING_READY 0x03
#define CMD_STATUS_NO_MEDIUM 0x10
#define CMD_STATUS_MEDIUM_CHANGED 0x20
#define CMD_STATUS_WRITE_PROTECTED 0x40
#define CMD_STATUS_HARDWARE_ERROR 0x80

#define CDB_BYTES 16

// The fixed 36-byte record whose address goes to the companion with every command.
// Multi-byte fields are little-endian; DataBuffer is a 32-bit system-space address.
typedef struct _USB_COMMAND_BLOCK {
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR Cdb[CDB_BYTES];
    UCHAR Reserved[2];
    ULONG Flags;
    ULONG DataBuffer;
    ULONG DataLength;
    ULONG Status;
} USB_COMMAND_BLOCK, *PUSB_COMMAND_BLOCK;

static_assert(sizeof(USB_COMMAND_BLOCK) == 36, "the companion reads a 36-byte record");
static_assert(offsetof(USB_COMMAND_BLOCK, Lun) == 0, "Lun at offset 0");
static_assert(offsetof(USB_COMMAND_BLOCK, CdbLength) == 1, "CdbLength at offset 1");
static_assert(offsetof(USB_COMMAND_BLOCK, Cdb) == 2, "Cdb at offset 2");
static_assert(offsetof(USB_COMMAND_BLOCK, Reserved) == 18, "reserved bytes at offset 18");
static_assert(offsetof(USB_COMMAND_BLOCK, Flags) == 20, "Flags at offset 20");
static_assert(offsetof(USB_COMMAND_BLOCK, DataBuffer) == 24, "DataBuffer at offset 24");
static_assert(offsetof(USB_COMMAND_BLOCK, DataLength) == 28, "DataLength at offset 28");
static_assert(offsetof(USB_COMMAND_BLOCK, Status) == 32, "Status at offset 32");
