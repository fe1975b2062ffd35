/*
 * Sorts a finished SRB into final or worth another attempt, testing success first, then busy, then
 * sense data. Busy answers and passing conditions use up separate counters, which the caller must
 * keep for the whole command; fresh ones for each attempt would never run out.
 */
#include "classdriver/retry_policy.h"

namespace classdriver {
namespace {

constexpr UCHAR kLogicalUnitNotReady = SCSI_ADSENSE_LUN_NOT_READY;

bool Busy(UCHAR srbStatus, UCHAR scsiStatus)
{
    return SRB_STATUS(srbStatus) == SRB_STATUS_BUSY || scsiStatus == SCSISTAT_BUSY;
}

// NOT READY with "logical unit not ready" passes; "medium not present" does not (SPC-4 D.2).
bool BecomingReady(const SenseCode &sense)
{
    return sense.key == SCSI_SENSE_NOT_READY && sense.asc == kLogicalUnitNotReady;
}

}  // namespace

std::optional<std::uint64_t> RetryDelay(UCHAR srbStatus, UCHAR scsiStatus,
                                        const std::optional<SenseCode> &sense, Attempts &attempts,
                                        const RetrySettings &settings)
{
    if (SRB_STATUS(srbStatus) == SRB_STATUS_SUCCESS) {
        return std::nullopt;
    }
    if (Busy(srbStatus, scsiStatus)) {
        // With busyRetries at 16, the seventeenth busy answer is final.
        if (attempts.busy >= settings.busyRetries) {
            return std::nullopt;
        }
        ++attempts.busy;
        return settings.busyDelayMicroseconds;
    }
    if (!sense || attempts.condition >= settings.conditionRetries) {
        return std::nullopt;
    }
    if (sense->key == SCSI_SENSE_UNIT_ATTENTION) {
        ++attempts.condition;
        // Zero means send again at once, unlike the empty result, which means stop.
        return 0;
    }
    if (BecomingReady(*sense)) {
        ++attempts.condition;
        return settings.notReadyDelayMicroseconds;
    }
    return std::nullopt;
}

}  // namespace classdriver
