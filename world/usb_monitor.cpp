#include "world/usb_monitor.h"

#include "classdriver/sense.h"
#include "platform/usb/transfer_text.h"

namespace sim {
namespace {

using standin::usb::TransferEvent;

// BOT 3.1: the class's reset, the first step of a reset recovery.
bool IsMassStorageReset(const TransferEvent &event)
{
    return event.setup && event.setup->requestType == 0x21 && event.setup->request == 0xFF;
}

// BOT 5.1: a command block wrapper is 31 bytes, signature "USBC", its CDB from byte 15.
std::optional<std::uint8_t> WrappedCommand(const TransferEvent &event)
{
    constexpr std::size_t kWrapperLength = 31;
    constexpr std::size_t kCdbAt = 15;
    if (event.type != standin::usb::TransferType::Bulk || event.In() ||
        event.data.size() != kWrapperLength || event.data[0] != 'U' || event.data[1] != 'S' ||
        event.data[2] != 'B' || event.data[3] != 'C') {
        return std::nullopt;
    }
    return event.data[kCdbAt];
}

constexpr std::uint8_t kRequestSense = 0x03;

}  // namespace

void UsbMonitor::Observe(const TransferEvent &event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto command = WrappedCommand(event); command && event.stage == TransferEvent::Stage::Submitted) {
        command_ = command;
    }
    if (event.stage == TransferEvent::Stage::Completed && event.In() &&
        event.type == standin::usb::TransferType::Bulk && command_) {
        // The first bulk IN after the wrapper is the data stage (or the status, which holds no
        // sense data).
        if (*command_ == kRequestSense && event.status == USBD_STATUS_SUCCESS) {
            if (auto sense = classdriver::DecodeSense(event.data)) {
                ++counts_.deviceSense[classdriver::DescribeSense(*sense)];
            }
        }
        command_.reset();
    }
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
