// A failed command's fixed-format sense data (SPC-4 4.5.3) as one of the record's device status
// codes: the conditions the adapter driver tells apart, and a hardware error for the rest.
#include "companion/companion.h"

// Sense keys and additional sense codes, SPC-4 4.5.6.
#define SENSE_NOT_READY 0x02
#define SENSE_MEDIUM_ERROR 0x03
#define SENSE_ILLEGAL_REQUEST 0x05
#define SENSE_UNIT_ATTENTION 0x06
#define SENSE_DATA_PROTECT 0x07
#define ASC_NOT_READY 0x04
#define ASCQ_BECOMING_READY 0x01
#define ASC_MEDIUM_NOT_PRESENT 0x3A
#define ASC_LUN_NOT_SUPPORTED 0x25
// The last byte read: the additional sense code qualifier.
#define SENSE_BYTES_NEEDED 14

UCHAR BotDeviceStatusOfSense(const UCHAR *Sense, ULONG Length)
{
    if (Length < SENSE_BYTES_NEEDED) {
        return CMD_STATUS_HARDWARE_ERROR;
    }
    UCHAR key = Sense[2] & 0x0F;
    UCHAR asc = Sense[12];
    UCHAR ascq = Sense[13];
    switch (key) {
    case SENSE_NOT_READY:
        if (asc == ASC_MEDIUM_NOT_PRESENT) {
            return CMD_STATUS_NO_MEDIUM;
        }
        return asc == ASC_NOT_READY && ascq == ASCQ_BECOMING_READY ? CMD_STATUS_BECOMING_READY
                                                                   : CMD_STATUS_HARDWARE_ERROR;
    case SENSE_UNIT_ATTENTION:
        // Every unit attention (a medium changed, but also a power-on or reset, 29/xx, which
        // a real device reports on its first command) says the command was not carried out
        // and may be sent again; medium changed is the code the driver reports as one.
        return CMD_STATUS_MEDIUM_CHANGED;
    case SENSE_ILLEGAL_REQUEST:
        // A unit the device does not have yet (a second unit before it has come up), or an
        // empty drive that answers so, has no medium to use now but may have one later; every
        // other illegal request is the command's own fault.
        return asc == ASC_LUN_NOT_SUPPORTED ? CMD_STATUS_NO_MEDIUM : CMD_STATUS_HARDWARE_ERROR;
    case SENSE_DATA_PROTECT:
        return CMD_STATUS_WRITE_PROTECTED;
    case SENSE_MEDIUM_ERROR:
        return CMD_STATUS_MEDIUM_ERROR;
    default:
        return CMD_STATUS_HARDWARE_ERROR;
    }
}
