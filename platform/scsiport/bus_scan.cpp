/*
 * Finds the logical units behind an adapter by sending INQUIRY requests and waiting for each. Run
 * walks buses, targets and units; Probe repeats a failed request and sorts the outcome into an
 * Answer; Inquire builds, submits and awaits a single request. Units that succeed collect in
 * units_ in scan order, and the Answer tells Run whether to go on with the target.
 */
#include "platform/scsiport/bus_scan.h"

#include <cstring>

#include "platform/scsiport/port_adapter.h"

namespace standin {
namespace {

constexpr ULONG kScanTimeoutSeconds = 4;
constexpr int kLunShift = 5;  // the unit number's place in CDB byte 1 (SCSI-2)

void BuildInquiry(SCSI_REQUEST_BLOCK *srb, UCHAR pathId, UCHAR targetId, UCHAR lun, PVOID data,
                  PVOID sense)
{
    std::memset(srb, 0, sizeof(*srb));
    srb->Length = sizeof(*srb);
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb->PathId = pathId;
    srb->TargetId = targetId;
    srb->Lun = lun;
    srb->CdbLength = 6;
    srb->Cdb[0] = SCSIOP_INQUIRY;
    // The unit number fills the top three bits of the byte: unit 3 becomes 0x60.
    srb->Cdb[1] = static_cast<UCHAR>(lun << kLunShift);
    srb->Cdb[4] = static_cast<UCHAR>(BusScan::kInquiryBytes);
    srb->SrbFlags = BusScan::kInquiryFlags;
    srb->DataBuffer = data;
    srb->DataTransferLength = BusScan::kInquiryBytes;
    srb->SenseInfoBuffer = sense;
    srb->SenseInfoBufferLength = sizeof(SENSE_DATA);
    srb->TimeOutValue = kScanTimeoutSeconds;
}

}  // namespace

UCHAR BusScan::Inquire(PortAdapter &adapter, UCHAR pathId, UCHAR targetId, UCHAR lun,
                       std::vector<UCHAR> &data)
{
    SystemBuffer srbMemory(sizeof(SCSI_REQUEST_BLOCK));
    SystemBuffer buffer(kInquiryBytes);
    SystemBuffer sense(sizeof(SENSE_DATA));
    auto *srb = srbMemory.as<SCSI_REQUEST_BLOCK>();
    BuildInquiry(srb, pathId, targetId, lun, buffer.data(), sense.data());
    adapter.Submit(srb, nullptr, RequestOrigin::PortDriver);
    if (!adapter.WaitFor(srb)) {
        // The request still points at all three buffers, which would be freed on return; they now
        // live as long as this BusScan.
        abandoned_.push_back(std::move(srbMemory));
        abandoned_.push_back(std::move(buffer));
        abandoned_.push_back(std::move(sense));
        return SRB_STATUS_PENDING;
    }
    data.assign(buffer.data(), buffer.data() + kInquiryBytes);
    // The macro strips the flag bits that can accompany a status, so Probe can compare plain
    // codes.
    return SRB_STATUS(srb->SrbStatus);
}

// SRB_STATUS_SELECTION_TIMEOUT means there is no unit there, and is not asked again.
BusScan::Answer BusScan::Probe(PortAdapter &adapter, UCHAR pathId, UCHAR targetId, UCHAR lun)
{
    std::vector<UCHAR> data;
    UCHAR status = SRB_STATUS_PENDING;
    for (int attempt = 0; attempt < kInquiryAttempts; ++attempt) {
        status = Inquire(adapter, pathId, targetId, lun, data);
        // A pending request is still out, so it ends the attempts too, and below it ends the
        // target.
        if (status == SRB_STATUS_SUCCESS || status == SRB_STATUS_SELECTION_TIMEOUT ||
            status == SRB_STATUS_PENDING) {
            break;
        }
    }
    if (status == SRB_STATUS_SUCCESS) {
        units_.push_back(LogicalUnit{pathId, targetId, lun, data});
        return Answer::Found;
    }
    return status == SRB_STATUS_INVALID_REQUEST ? Answer::PassedOver : Answer::EndsTarget;
}

void BusScan::Run(PortAdapter &adapter)
{
    const PORT_CONFIGURATION_INFORMATION &config = adapter.Config();
    UCHAR luns = config.MaximumNumberOfLogicalUnits ? config.MaximumNumberOfLogicalUnits
                                                    : kDefaultLogicalUnits;
    for (UCHAR path = 0; path < config.NumberOfBuses; ++path) {
        for (UCHAR target = 0; target < config.MaximumNumberOfTargets; ++target) {
            // The adapter's own id on this bus is not a device to ask.
            if (target == config.InitiatorBusId[path]) {
                continue;
            }
            for (UCHAR lun = 0; lun < luns; ++lun) {
                // PassedOver goes on to the next unit, so an invalid-request answer from unit 0
                // still lets unit 1 be asked, while a selection time-out at unit 0 skips the rest.
                if (Probe(adapter, path, target, lun) == Answer::EndsTarget) {
                    break;
                }
            }
        }
    }
}

}  // namespace standin
