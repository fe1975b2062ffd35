// Time on the USB bus at the packet level. Full speed runs in 1 ms frames with room for at most
// 19 bulk packets of 64 bytes each (1.216 MB/s of payload); high speed in 125 us microframes
// with room for at most 13 packets of 512 bytes (53.248 MB/s). Every transaction takes one
// packet slot, however short its data: a bulk-only command block wrapper (31 bytes) and status
// wrapper (13 bytes) each take a slot of their own, and so do a control transfer's setup and
// status stages. The instant bus takes no time at all.
//
// A host controller also takes time of its own to see a transfer: one submitted while the bus
// has nothing queued reaches it only after the controller's latency (EHCI: the doorbell, the
// walk of its asynchronous schedule, the next microframe), while one queued behind a transfer
// still on the bus follows that one at once. Its completion reaches the driver at the end of
// its last packet.
//
// Runs on: the submitting thread, under the bus's lock, as a transfer is booked; no IRQL of its
// own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/runtime/clock.h"

namespace standin::usb {

enum class BusSpeed { Instant, Full, High };

struct BusTiming {
    Duration frame{0};              // a frame (full speed) or microframe (high speed)
    std::size_t packetsPerFrame = 0;  // bulk packets that fit one frame
    std::uint16_t bulkPacket = 0;     // bytes of a full bulk packet
    Duration controllerLatency{0};    // to a transfer submitted to an idle bus
};

// The speed's timing, with the controller's latency (none on the instant bus).
BusTiming TimingOf(BusSpeed speed, Duration controllerLatency = Duration::zero());
// "full speed (12 Mbit/s)"
std::string_view SpeedName(BusSpeed speed);

// The bus's packet slots in order: a transfer takes consecutive slots from the first free one
// that begins at or after its submission, and ends with its last slot. Slots lie at fixed
// places in their frames, the frame boundaries exact. Not synchronised: the bus guards it.
class FrameSchedule {
public:
    explicit FrameSchedule(BusTiming timing) : timing_(timing) {}

    // Books the slots of a transfer of this many packets submitted at `now`, after the
    // controller's latency unless the bus is still busy; returns when the last one ends. On the
    // instant bus: now.
    Time Book(Time now, std::size_t packets);
    // When the slot of packet `index` (from 0) of a transfer submitted at `now` starts, as Book
    // would place it; on the instant bus, now.
    Time PacketStart(Time now, std::size_t index) const;

private:
    std::uint64_t FirstSlotFor(Time now) const;
    Time SlotStart(std::uint64_t slot) const;
    std::uint64_t FirstSlotAtOrAfter(Time time) const;

    BusTiming timing_;
    std::uint64_t nextFree_ = 0;
};

}  // namespace standin::usb
