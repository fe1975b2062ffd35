/*
 * Turns the class driver's result for one request into an errno and a message. The status picks
 * the case, and only a plain failure looks at the sense data to choose its errno. Where the unit's
 * own answer helps, its status and sense are appended as text.
 */
#include "nbd/io_outcome.h"

#include <cerrno>

#include "platform/scsiport/srb_text.h"

namespace nbd {
namespace {

// Without sense data the errno is EIO; a data-protect key gives EROFS, and a medium error 11/00
// gives EIO.
int ErrnoOfSense(const std::optional<classdriver::SenseCode> &sense)
{
    return sense && sense->key == SCSI_SENSE_DATA_PROTECT ? EROFS : EIO;
}

// "ERROR+AUTOSENSE_VALID, CHECK CONDITION, MEDIUM ERROR 11/00"
std::string Answer(const classdriver::IoResult &result)
{
    std::string text = standin::SrbStatusName(result.srbStatus) + ", " +
                       classdriver::ScsiStatusName(result.scsiStatus);
    if (result.sense) {
        text += ", " + classdriver::DescribeSense(*result.sense);
    }
    return text;
}

}  // namespace

Outcome OutcomeOf(const classdriver::IoResult &result, const std::string &what,
                  const std::optional<std::string> &hang)
{
    switch (result.status) {
    case classdriver::IoStatus::Success: return {};
    case classdriver::IoStatus::NoMedium:
        return Outcome::Failure(ENOMEDIUM, what + " failed: no medium in the unit (" +
                                               Answer(result) + ")");
    case classdriver::IoStatus::Hung:
        return Outcome::Failure(EIO, what + " failed: the adapter is hung: " +
                                         hang.value_or("a request was given up"));
    case classdriver::IoStatus::Stopped:
        return Outcome::Failure(ESHUTDOWN, what + " failed: the export is shutting down");
    case classdriver::IoStatus::Failed: break;
    }
    // Failed gets here by leaving the switch, as would a status value it does not list, so every
    // path yields an outcome.
    return Outcome::Failure(ErrnoOfSense(result.sense),
                            what + " failed after the class driver's retries: " + Answer(result));
}

}  // namespace nbd
