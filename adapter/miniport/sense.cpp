// Turning a device status code into SCSI status and fixed-format sense data (SPC-4 4.5.3).
#include "adapter/miniport/miniport.h"

typedef struct _SENSE_MAPPING {
    UCHAR DeviceStatus;
    UCHAR SenseKey;
    UCHAR AdditionalSenseCode;
    UCHAR AdditionalSenseCodeQualifier;
} SENSE_MAPPING;

static const SENSE_MAPPING SenseMappings[] = {
    {CMD_STATUS_MEDIUM_ERROR, SCSI_SENSE_MEDIUM_ERROR, SCSI_ADSENSE_NO_SENSE, 0x00},
    {CMD_STATUS_BECOMING_READY, SCSI_SENSE_NOT_READY, SCSI_ADSENSE_LUN_NOT_READY,
     SCSI_SENSEQ_BECOMING_READY},
    {CMD_STATUS_NO_MEDIUM, SCSI_SENSE_NOT_READY, SCSI_ADSENSE_NO_MEDIA_IN_DEVICE, 0x00},
    {CMD_STATUS_MEDIUM_CHANGED, SCSI_SENSE_UNIT_ATTENTION, SCSI_ADSENSE_MEDIUM_CHANGED, 0x00},
    {CMD_STATUS_WRITE_PROTECTED, SCSI_SENSE_DATA_PROTECT, SCSI_ADSENSE_WRITE_PROTECT, 0x00},
    {CMD_STATUS_HARDWARE_ERROR, SCSI_SENSE_HARDWARE_ERROR, SCSI_ADSENSE_NO_SENSE, 0x00},
};

// Byte 13, the qualifier, is the last one written: a shorter buffer takes no sense at all.
#define SENSE_BYTES_WRITTEN 14

static const SENSE_MAPPING *FindMapping(UCHAR DeviceStatus)
{
    for (ULONG i = 0; i < sizeof(SenseMappings) / sizeof(SenseMappings[0]); ++i) {
        if (SenseMappings[i].DeviceStatus == DeviceStatus) {
            return &SenseMappings[i];
        }
    }
    return NULL;
}

// Writes exactly the five bytes the fixed format needs; every other byte keeps its value.
static VOID WriteSense(PUCHAR Sense, const SENSE_MAPPING *Mapping)
{
    Sense[0] = 0xF0;  // current error (0x70) with Valid set
    Sense[2] = (UCHAR)((Sense[2] & 0xF0) | Mapping->SenseKey);
    Sense[7] = 0x0B;  // additional sense length
    Sense[12] = Mapping->AdditionalSenseCode;
    Sense[13] = Mapping->AdditionalSenseCodeQualifier;
}

ULONG MapError(PADAPTER_EXTENSION DeviceExtension, PSCSI_REQUEST_BLOCK Srb, UCHAR DeviceStatus)
{
    (void)DeviceExtension;
    const SENSE_MAPPING *mapping = FindMapping(DeviceStatus);
    if (mapping == NULL) {
        // An unknown code still ends the request as failed: never pending, never success.
        Srb->ScsiStatus = SCSISTAT_GOOD;
        return SRB_STATUS_ERROR;
    }
    Srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    if (Srb->SenseInfoBuffer == NULL || Srb->SenseInfoBufferLength < SENSE_BYTES_WRITTEN) {
        return SRB_STATUS_ERROR;
    }
    WriteSense((PUCHAR)Srb->SenseInfoBuffer, mapping);
    return SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
}
