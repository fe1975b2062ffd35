// The adapter state and the command record exchanged with the companion USB bulk driver.
#pragma once

#include "miniport/platform.h"

// Flags of the command record.
#define CMD_FLAG_DATA_IN 0x02
#define CMD_FLAG_DATA_OUT 0x04
#define CMD_FLAG_DIRECT 0x10
#define CMD_FLAG_DONE 0x8000

// Medium state of a logical unit.
#define MEDIA_ABSENT 0
#define MEDIA_PRESENT 1
#define MEDIA_CHANGED 2

// Device status codes, the low byte of the record's Status. Whole values, not bit masks.
#define CMD_STATUS_SUCCESS 0x00
#define CMD_STATUS_MEDIUM_ERROR 0x01
#define CMD_STATUS_BECOMING_READY 0x03
#define CMD_STATUS_NO_MEDIUM 0x10
#define CMD_STATUS_MEDIUM_CHANGED 0x20
#define CMD_STATUS_WRITE_PROTECTED 0x40
#define CMD_STATUS_HARDWARE_ERROR 0x80

// Every allocation of the driver carries this pool tag: the bytes 'W', 'd', 'm', ' ' in memory.
#define WDM_POOL_TAG 0x206D6457

#define BOUNCE_BUFFER_SIZE 0x10000
#define MEDIA_STATE_SLOTS 4
#define CDB_BYTES 16

// The fixed 36-byte record whose address goes to the companion driver with every command.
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

// Everything the driver knows about its one virtual adapter. The port driver allocates it
// zero-filled and passes it to every callback as the device extension.
typedef struct _ADAPTER_EXTENSION {
    PSCSI_REQUEST_BLOCK CurrentSrb;
    BOOLEAN CommandBusy;
    USB_COMMAND_BLOCK Command;
    PDEVICE_OBJECT UsbDeviceObject;
    KEVENT CommandEvent;
    BOOLEAN DeviceFailed;
    PUCHAR BounceBuffer;
    UCHAR LunCount;
    UCHAR MediaState[MEDIA_STATE_SLOTS];
} ADAPTER_EXTENSION, *PADAPTER_EXTENSION;

// The command record holds 32-bit addresses. Every i386 pointer fits; a host with wider
// pointers hands the driver system-space memory below 4 GiB, and an address that would not
// survive the round trip is refused rather than truncated.
inline BOOLEAN AtapiRecordAddress(PVOID Address, PULONG Value)
{
    ULONG_PTR wide = (ULONG_PTR)Address;
    if ((ULONG_PTR)(ULONG)wide != wide) {
        return FALSE;
    }
    *Value = (ULONG)wide;
    return TRUE;
}

// The done mark is the one synchronisation between the worker and the poll: published with a
// full barrier after Status and the data, and read with acquire ordering before anything it
// guards. The kit headers of this toolchain offer no acquire load, so the read uses the
// compiler's atomic builtin, the same in the host and the i386 builds; it never writes, so the
// companion may read the record meanwhile.
inline VOID AtapiPublishDone(PUSB_COMMAND_BLOCK Command)
{
    InterlockedOr((LONG volatile *)&Command->Flags, CMD_FLAG_DONE);
}

inline ULONG AtapiReadFlags(PUSB_COMMAND_BLOCK Command)
{
    return __atomic_load_n(&Command->Flags, __ATOMIC_ACQUIRE);
}
