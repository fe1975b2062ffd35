// The adapter state, which holds the command record exchanged with the companion USB bulk
// driver, and the driver's own accessors of that record.
#pragma once

#include "contract/bulk_interface.h"
#include "adapter/miniport/platform.h"

// Medium state of a logical unit.
#define MEDIA_ABSENT 0
#define MEDIA_PRESENT 1
#define MEDIA_CHANGED 2

// Every allocation of the driver carries this pool tag: the bytes 'W', 'd', 'm', ' ' in memory.
#define WDM_POOL_TAG 0x206D6457

#define BOUNCE_BUFFER_SIZE 0x10000
#define MEDIA_STATE_SLOTS 4

// Everything the driver knows about its one virtual adapter. The port driver allocates it
// zero-filled and passes it to every callback as the device extension.
typedef struct _ADAPTER_EXTENSION {
    PSCSI_REQUEST_BLOCK CurrentSrb;
    BOOLEAN CommandBusy;
    USB_COMMAND_BLOCK Command;
    PDEVICE_OBJECT UsbDeviceObject;
    // The reference on the companion's device, from the open that found it: held until the
    // platform says the device is gone, so that the device object and its driver stay there for
    // every call under way. Then the adapter lets go, and commands end as hardware errors.
    PFILE_OBJECT UsbFileObject;
    PVOID UsbRemovalEntry;  // the target-device-change registration on that file object
    // Calls to the companion under way, plus one that letting go takes back; letting go waits
    // for zero, and a call starts only while UsbDeviceState is USB_DEVICE_SERVING.
    volatile LONG UsbCallsInFlight;
    volatile LONG UsbDeviceState;
    KEVENT UsbCallsEnded;
    // Looking for the companion's interface again once the device has gone: the arrival
    // registration, the work item that opens and probes, the searches asked for since the one
    // under way last listed the interfaces (not zero while one is queued or running), and the
    // number of units of the device it found, which the port driver's side takes over.
    PVOID UsbArrivalEntry;
    WORK_QUEUE_ITEM UsbSearchItem;
    volatile LONG UsbSearchesAsked;
    UCHAR UsbFoundLunCount;
    // Units that answer their next command with a unit attention (bit n for unit n): each
    // has a new medium since the device was found again.
    UCHAR UnitAttention;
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
