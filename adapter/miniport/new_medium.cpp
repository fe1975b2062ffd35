// A device found again after the companion's device went: another stick, or the same one back,
// so every unit has a new medium. The port driver's side takes the device over only with no
// command out; each unit then answers its next command (but INQUIRY and REQUEST SENSE) with a
// unit attention, MEDIUM CHANGED, so that the class driver reads the medium afresh. The port
// driver scanned the bus once: a device with fewer units serves those it has, and one with more
// serves only the units found at start-up, which the debugger's output says.
#include "adapter/miniport/miniport.h"
#include "adapter/usbbridge/usbbridge.h"

static VOID ServeNewMedium(PADAPTER_EXTENSION Adapter, UCHAR LunCount)
{
    if (LunCount > Adapter->LunCount) {
        DbgPrint("bulkscsi: the device found again has more units than the system found at "
                 "start-up; only those are served, until the system restarts\n");
    } else {
        Adapter->LunCount = LunCount;
    }
    for (UCHAR lun = 0; lun < MEDIA_STATE_SLOTS; ++lun) {
        Adapter->MediaState[lun] = MEDIA_CHANGED;
        Adapter->UnitAttention |= (UCHAR)(1u << lun);
    }
}

VOID AtapiTakeDeviceFoundAgain(PADAPTER_EXTENSION Adapter)
{
    UCHAR lunCount = 0;
    if (!Adapter->CommandBusy && UsbServeDeviceFoundAgain(Adapter, &lunCount)) {
        ServeNewMedium(Adapter, lunCount);
    }
}

BOOLEAN AtapiTakeUnitAttention(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb)
{
    UCHAR bit = (UCHAR)(1u << Srb->Lun);
    if (!(Adapter->UnitAttention & bit) || Srb->Cdb[0] == SCSIOP_INQUIRY ||
        Srb->Cdb[0] == SCSIOP_REQUEST_SENSE) {
        return FALSE;
    }
    Adapter->UnitAttention &= (UCHAR)~bit;
    return TRUE;
}
