/*
 * Turns a bus speed into frame figures and places packets in slots numbered from time zero.
 * Booking finds a transfer's first slot, moves the next-free mark past its packets and converts
 * the mark back to a time. Asking for a packet's start runs the same search without moving the
 * mark, so it must precede that transfer's booking.
 */
#include "platform/usb/bus_timing.h"

#include <algorithm>

namespace standin::usb {

using std::chrono::microseconds;
using std::chrono::milliseconds;

BusTiming TimingOf(BusSpeed speed, Duration controllerLatency)
{
    switch (speed) {
    case BusSpeed::Full:
        return {milliseconds(1), 19, 64, controllerLatency};
    case BusSpeed::High:
        return {microseconds(125), 13, 512, controllerLatency};
    case BusSpeed::Instant:
        // The zero slot count returned below makes Book and PacketStart leave before anything
        // divides by it.
        break;
    }
    // Packets as large as high speed's, in no time.
    return {Duration::zero(), 0, 512};
}

std::string_view SpeedName(BusSpeed speed)
{
    switch (speed) {
    case BusSpeed::Full: return "full speed (12 Mbit/s)";
    case BusSpeed::High: return "high speed (480 Mbit/s)";
    case BusSpeed::Instant: break;
    }
    return "none (no delay)";
}

Time FrameSchedule::SlotStart(std::uint64_t slot) const
{
    auto perFrame = static_cast<std::uint64_t>(timing_.packetsPerFrame);
    auto frame = static_cast<std::uint64_t>(timing_.frame.count());
    // Only the remainder within a frame is rounded, so no error builds up across frames.
    return Time((slot / perFrame) * frame + (slot % perFrame) * frame / perFrame);
}

// Rounding up may give the next frame's first slot.
std::uint64_t FrameSchedule::FirstSlotAtOrAfter(Time time) const
{
    auto perFrame = static_cast<std::uint64_t>(timing_.packetsPerFrame);
    auto frame = static_cast<std::uint64_t>(timing_.frame.count());
    auto at = static_cast<std::uint64_t>(std::max(time.count(), Time::rep{0}));
    std::uint64_t into = at % frame;
    // The first slot of the frame whose start is not before `into`: ceil(into * P / frame).
    return (at / frame) * perFrame + (into * perFrame + frame - 1) / frame;
}

std::uint64_t FrameSchedule::FirstSlotFor(Time now) const
{
    bool busy = SlotStart(nextFree_) > now;
    Time seen = busy ? now : now + timing_.controllerLatency;
    return std::max(nextFree_, FirstSlotAtOrAfter(seen));
}

Time FrameSchedule::Book(Time now, std::size_t packets)
{
    if (timing_.packetsPerFrame == 0) {
        return now;
    }
    // Even an empty transfer takes a slot; three packets from slot 0 move the mark to 3.
    nextFree_ = FirstSlotFor(now) + std::max<std::size_t>(packets, 1);
    return SlotStart(nextFree_);
}

Time FrameSchedule::PacketStart(Time now, std::size_t index) const
{
    if (timing_.packetsPerFrame == 0) {
        return now;
    }
    return SlotStart(FirstSlotFor(now) + index);
}

}  // namespace standin::usb
