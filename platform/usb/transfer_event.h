// What the bus tells an observer about each transfer, as a bus monitor sees it: its submission,
// with the data the host sends, and its completion, with the data the device sent and how it
// ended. The hub's own enumeration requests appear as well.
// Runs on: the observer is called on the thread that submits the transfer and on the thread that
// completes it (docs/time.md), at that thread's IRQL.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "platform/runtime/clock.h"
#include "platform/usb/usb_function.h"
#include "standin/usb.h"

namespace standin::usb {

// Where the device sits, as a bus monitor names it.
inline constexpr std::uint16_t kBusNumber = 1;
inline constexpr std::uint8_t kDeviceAddress = 2;

enum class TransferType : std::uint8_t { Control = 2, Bulk = 3 };

struct TransferEvent {
    enum class Stage { Submitted, Completed } stage = Stage::Submitted;
    std::uint64_t id = 0;  // the same for a transfer's submission and completion
    TransferType type = TransferType::Bulk;
    std::uint8_t endpoint = 0;  // with the direction bit for IN
    std::uint8_t address = 0;   // the device's bus address
    std::optional<SetupPacket> setup;
    std::uint32_t length = 0;  // asked for when submitted, moved when completed
    // What the host sent (submitted) or the device sent (completed); it points into the
    // transfer's buffer and is valid only while the observer runs.
    std::span<const std::uint8_t> data;
    USBD_STATUS status = USBD_STATUS_PENDING;
    Time at{0};

    bool In() const { return (endpoint & kDeviceToHost) != 0; }
};

// Called on the thread that submits or completes, in the order of the bus, with times that never
// go back; it must be quick, safe from any thread, and copy what it keeps of the data.
using TransferObserver = std::function<void(const TransferEvent &)>;

}  // namespace standin::usb
