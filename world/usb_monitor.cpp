#include "world/usb_monitor.h"

#include "platform/usb/transfer_text.h"

namespace sim {
namespace {

using standin::usb::TransferEvent;

// BOT 3.1: the class's reset, the first step of a reset recovery.
bool IsMassStorageReset(const TransferEvent &event)
{
    return event.setup && event.setup->requestType == 0x21 && event.setup->request == 0xFF;
}

}  // namespace

void UsbMonitor::Observe(const TransferEvent &event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (event.stage == TransferEvent::Stage::Submitted) {
        TransferEvent kept = event;
        kept.data = {};  // valid only now
        submitted_[event.id] = kept;
        return;
    }
    auto found = submitted_.find(event.id);
    if (found == submitted_.end()) {
        return;
    }
    ++counts_.transfers;
    counts_.resetRecoveries += IsMassStorageReset(found->second) ? 1 : 0;
    if (event.status != USBD_STATUS_SUCCESS) {
        ++counts_.failed[standin::usb::UsbdStatusName(event.status)];
    }
    if (trace_ != nullptr) {
        trace_->Transfer(standin::usb::FormatTransfer(found->second, event));
    }
    submitted_.erase(found);
}

void UsbMonitor::TraceTo(Trace *trace)
{
    std::lock_guard<std::mutex> lock(mutex_);
    trace_ = trace;
}

UsbCounts UsbMonitor::Counts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

}  // namespace sim
