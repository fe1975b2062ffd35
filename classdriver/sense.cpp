/*
 * Turns the sense bytes of a returned SRB into a key, ASC and ASCQ, and turns these and the SCSI
 * status into text. AutosenseOf checks that the SRB carries sense at all and leaves the checks of
 * length and format to DecodeSense. No state is kept between calls.
 */
#include "classdriver/sense.h"

#include "scsitext/hex.h"

namespace classdriver {
namespace {

constexpr UCHAR kFixedCurrent = 0x70;
constexpr UCHAR kFixedDeferred = 0x71;
constexpr std::size_t kKeyByte = 2;
constexpr std::size_t kAscByte = 12;
constexpr std::size_t kAscqByte = 13;

}  // namespace

std::optional<SenseCode> DecodeSense(std::span<const UCHAR> bytes)
{
    // Byte 13 is the last one read, so fewer than 14 bytes give no result.
    if (bytes.size() <= kAscqByte) {
        return std::nullopt;
    }
    // The top bit is a separate validity flag, so 0xF0 is accepted as 0x70.
    UCHAR responseCode = bytes[0] & 0x7F;
    if (responseCode != kFixedCurrent && responseCode != kFixedDeferred) {
        return std::nullopt;
    }
    // The key is the low four bits; the upper ones are flags.
    return SenseCode{static_cast<UCHAR>(bytes[kKeyByte] & 0x0F), bytes[kAscByte],
                     bytes[kAscqByte]};
}

std::optional<SenseCode> AutosenseOf(const SCSI_REQUEST_BLOCK &srb)
{
    // The valid mark is a bit set beside the status code in SrbStatus, so it is masked out, not
    // compared whole.
    if ((srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) == 0 || srb.SenseInfoBuffer == nullptr) {
        return std::nullopt;
    }
    return DecodeSense({static_cast<const UCHAR *>(srb.SenseInfoBuffer),
                        srb.SenseInfoBufferLength});
}

std::string SenseKeyName(UCHAR key)
{
    switch (key) {
    case SCSI_SENSE_NO_SENSE: return "NO SENSE";
    case SCSI_SENSE_RECOVERED_ERROR: return "RECOVERED ERROR";
    case SCSI_SENSE_NOT_READY: return "NOT READY";
    case SCSI_SENSE_MEDIUM_ERROR: return "MEDIUM ERROR";
    case SCSI_SENSE_HARDWARE_ERROR: return "HARDWARE ERROR";
    case SCSI_SENSE_ILLEGAL_REQUEST: return "ILLEGAL REQUEST";
    case SCSI_SENSE_UNIT_ATTENTION: return "UNIT ATTENTION";
    case SCSI_SENSE_DATA_PROTECT: return "DATA PROTECT";
    default: return "sense key " + scsitext::Hex(key, 2);
    }
}

std::string ScsiStatusName(UCHAR status)
{
    switch (status) {
    case SCSISTAT_GOOD: return "GOOD";
    case SCSISTAT_CHECK_CONDITION: return "CHECK CONDITION";
    case SCSISTAT_BUSY: return "BUSY";
    default: return "status " + scsitext::Hex(status, 2);
    }
}

std::string DescribeSense(const SenseCode &sense)
{
    return SenseKeyName(sense.key) + " " + scsitext::HexDigits(sense.asc, 2) + "/" +
           scsitext::HexDigits(sense.ascq, 2);
}

}  // namespace classdriver
