#include "platform/scsiport/bus_scan.h"

#include <cstring>

#include "platform/scsiport/port_adapter.h"

namespace standin {
namespace {

constexpr int kBusyRetries = 4;
constexpr ULONG kInquiryBytes = 36;
constexpr ULONG kScanTimeoutSeconds = 4;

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
    srb->Cdb[4] = static_cast<UCHAR>(kInquiryBytes);
    srb->SrbFlags = SRB_FLAGS_DATA_IN;
    srb->DataBuffer = data;
    srb->DataTransferLength = kInquiryBytes;
    srb->SenseInfoBuffer = sense;
    srb->SenseInfoBufferLength = sizeof(SENSE_DATA);
    srb->TimeOutValue = kScanTimeoutSeconds;
}

}  // namespace

// INQUIRY to one logical unit, again while it answers busy: SRB_STATUS_SELECTION_TIMEOUT
// means there is none.
bool BusScan::Probe(PortAdapter &adapter, UCHAR pathId, UCHAR targetId, UCHAR lun)
{
    SystemBuffer srbMemory(sizeof(SCSI_REQUEST_BLOCK));
    SystemBuffer data(kInquiryBytes);
    SystemBuffer sense(sizeof(SENSE_DATA));
    auto *srb = srbMemory.as<SCSI_REQUEST_BLOCK>();
    for (int attempt = 0; attempt < kBusyRetries; ++attempt) {
        BuildInquiry(srb, pathId, targetId, lun, data.data(), sense.data());
        adapter.Submit(srb, nullptr);
        if (!adapter.WaitFor(srb)) {
            abandoned_.push_back(std::move(srbMemory));
            abandoned_.push_back(std::move(data));
            abandoned_.push_back(std::move(sense));
            return false;
        }
        if (SRB_STATUS(srb->SrbStatus) != SRB_STATUS_BUSY) {
            break;
        }
    }
    if (SRB_STATUS(srb->SrbStatus) != SRB_STATUS_SUCCESS) {
        return false;
    }
    units_.push_back(LogicalUnit{pathId, targetId, lun,
                                 std::vector<UCHAR>(data.data(), data.data() + kInquiryBytes)});
    return true;
}

// Each target's logical units are probed in order; a target without unit 0 has none.
void BusScan::Run(PortAdapter &adapter)
{
    const PORT_CONFIGURATION_INFORMATION &config = adapter.Config();
    UCHAR luns = config.MaximumNumberOfLogicalUnits ? config.MaximumNumberOfLogicalUnits
                                                    : kDefaultLogicalUnits;
    for (UCHAR path = 0; path < config.NumberOfBuses; ++path) {
        for (UCHAR target = 0; target < config.MaximumNumberOfTargets; ++target) {
            if (target == config.InitiatorBusId[path]) {
                continue;
            }
            for (UCHAR lun = 0; lun < luns; ++lun) {
                if (!Probe(adapter, path, target, lun) && lun == 0) {
                    break;
                }
            }
        }
    }
}

}  // namespace standin
