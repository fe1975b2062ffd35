/*
 * Counts medium errors by their description: Add ignores other requests, and equal texts share one
 * counter.
 */
#include "simulator/medium_errors.h"

#include "contract/bulk_interface.h"
#include "scsitext/operation_name.h"

namespace sim {

void MediumErrors::Add(const device::RequestTrace &request)
{
    if (request.ioControlCode != IOCTL_BULK_SEND_COMMAND ||
        device::DeviceStatusOf(request.condition) != CMD_STATUS_MEDIUM_ERROR) {
        return;
    }
    // The text is built before the lock is taken, which keeps the locked part short.
    std::string where = "LUN " + std::to_string(request.lun) + " " +
                        scsitext::OperationName(request.cdb[0]);
    if (request.information) {
        where += " LBA " + std::to_string(*request.information);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[where + ": " + device::DescribeCondition(request)];
}

std::map<std::string, std::uint64_t> MediumErrors::Counts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made under the lock, so callers hold a stable snapshot.
    return counts_;
}

}  // namespace sim
