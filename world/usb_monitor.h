// What the simulator watches on the USB bus: each completed transfer counts for the report, by
// how it ended, and gets a line in the trace when asked for; and the device's own sense data,
// as its answers to REQUEST SENSE carry it, which the driver passes on only as a status code.
// Runs on: Observe on the bus's threads, the thread that submits and the one that completes
// (docs/time.md); Counts on the driving thread. No IRQL of its own.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/usb/transfer_event.h"
#include "world/trace.h"

namespace sim {

struct UsbCounts {
    std::uint64_t transfers = 0;
    std::map<std::string, std::uint64_t> failed;  // by how they ended
    std::uint64_t resetRecoveries = 0;            // Bulk-Only Mass Storage Resets sent
    std::map<std::string, std::uint64_t> deviceSense;  // "MEDIUM ERROR 11/00" -> count
};

class UsbMonitor {
public:
    // From any thread, in the bus's order.
    void Observe(const standin::usb::TransferEvent &event);
    // From now on completed transfers get a line in the trace; nullptr ends that.
    void TraceTo(Trace *trace);
    UsbCounts Counts() const;

private:
    mutable std::mutex mutex_;
    Trace *trace_ = nullptr;
    std::map<std::uint64_t, standin::usb::TransferEvent> submitted_;  // awaiting completion
    // The operation code of the command whose data stage comes next, once its wrapper went.
    std::optional<std::uint8_t> command_;
    UsbCounts counts_;
};

}  // namespace sim
