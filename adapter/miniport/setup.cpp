// Registration with the port driver and the set-up of the one virtual adapter.
#include "adapter/miniport/miniport.h"
#include "adapter/usbbridge/usbbridge.h"

// The legacy registration record ends with DeviceId and has no adapter-control routine.
#define LEGACY_INIT_DATA_SIZE (offsetof(HW_INITIALIZATION_DATA, DeviceId) + sizeof(PVOID))
static_assert(sizeof(PVOID) != 4 || LEGACY_INIT_DATA_SIZE == 76,
              "the legacy registration record is 76 bytes on i386");

#define INITIATOR_ID 7
#define PER_UNIT_EXTENSION_BYTES 4
// 1 ms, in the clock's 100 ns units: finer than the poll's 2 ms and 1.5 ms intervals, so that a
// poll fires close to when it is due instead of on the next 15 ms tick.
#define FINE_TIMER_RESOLUTION 10000

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    HW_INITIALIZATION_DATA init;
    AtapiZeroMemory(&init, sizeof(init));
    init.HwInitializationDataSize = LEGACY_INIT_DATA_SIZE;
    init.AdapterInterfaceType = Isa;
    init.HwInitialize = AtapiHwInitialize;
    init.HwStartIo = AtapiStartIo;
    init.HwFindAdapter = AtapiFindController;
    init.HwResetBus = AtapiResetController;
    init.DeviceExtensionSize = sizeof(ADAPTER_EXTENSION);
    init.SpecificLuExtensionSize = PER_UNIT_EXTENSION_BYTES;
    init.NumberOfAccessRanges = 1;
    init.MapBuffers = TRUE;
    init.AutoRequestSense = TRUE;

    UsbKeepDriverObject(DriverObject);
    ULONG context = 0;
    return (NTSTATUS)ScsiPortInitialize(DriverObject, RegistryPath, &init, &context);
}

ULONG NTAPI AtapiFindController(PVOID DeviceExtension, PVOID HwContext, PVOID BusInformation,
                                PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                                PBOOLEAN Again)
{
    (void)HwContext;
    (void)BusInformation;
    PADAPTER_EXTENSION adapter = (PADAPTER_EXTENSION)DeviceExtension;

    *Again = FALSE;
    if (adapter == NULL) {
        return SP_RETURN_ERROR;
    }
    PDEVICE_OBJECT device = NULL;
    PFILE_OBJECT file = NULL;
    if (!GetUsbDevObj(adapter, &device, &file)) {
        return SP_RETURN_NOT_FOUND;
    }
    adapter->UsbDeviceObject = device;
    adapter->UsbFileObject = file;

    ConfigInfo->CachesData = FALSE;
    ConfigInfo->ScatterGather = FALSE;
    ConfigInfo->Master = FALSE;
    ConfigInfo->BusInterruptLevel = 0;
    ConfigInfo->NumberOfBuses = 1;
    ConfigInfo->MaximumNumberOfTargets = 1;
    ConfigInfo->MaximumTransferLength = BOUNCE_BUFFER_SIZE;

    adapter->BounceBuffer =
        (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, BOUNCE_BUFFER_SIZE, WDM_POOL_TAG);
    if (adapter->BounceBuffer != NULL) {
        ConfigInfo->BufferAccessScsiPortControlled = TRUE;
        ConfigInfo->MapBuffers = TRUE;
        ConfigInfo->AutoRequestSense = TRUE;
    }

    ConfigInfo->TaggedQueuing = FALSE;
    ConfigInfo->MultipleRequestPerLu = FALSE;
    ConfigInfo->InitiatorBusId[0] = INITIATOR_ID;

    KeInitializeEvent(&adapter->CommandEvent, SynchronizationEvent, FALSE);
    UsbWatchForRemoval(adapter);
    // Held until the system restarts: a legacy miniport that has found its adapter stays.
    if (AtapiFineTimerWanted(ArgumentString)) {
        ExSetTimerResolution(FINE_TIMER_RESOLUTION, TRUE);
    }
    return SP_RETURN_FOUND;
}

BOOLEAN NTAPI AtapiHwInitialize(PVOID DeviceExtension)
{
    (void)DeviceExtension;
    return TRUE;
}
