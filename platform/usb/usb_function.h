// What the USB bus model talks to: a device on the cable, as the host controller meets it,
// one transaction at a time. The device (the world around the platform) implements it; the bus
// calls it with its own lock held, one call at a time, so a device needs no lock of its own for
// what only the bus reaches.
// Runs on: the thread that submits the transfer (the hub's requests: the thread that plugs the
// device in), under the bus's lock, at that thread's IRQL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/runtime/clock.h"

namespace standin::usb {

// How a device answers a transaction. NoResponse is a transaction error: no handshake came,
// and the host controller gave up after its retries. Gone: the device has left the cable, and
// nothing reaches it any more.
enum class Handshake { Ack, Nak, Stall, NoResponse, Gone };

// The eight bytes of a control transfer's setup stage (USB 2.0 9.3).
struct SetupPacket {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
};

inline constexpr std::uint8_t kDeviceToHost = 0x80;

// The standard requests (USB 2.0 9.4) that the hub, the USB driver stack and a device speak.
inline constexpr std::uint8_t kClearFeature = 0x01;
inline constexpr std::uint8_t kSetAddress = 0x05;
inline constexpr std::uint8_t kGetDescriptor = 0x06;
inline constexpr std::uint8_t kSetConfiguration = 0x09;
inline constexpr std::uint16_t kEndpointHalt = 0x00;  // the feature CLEAR_FEATURE clears

// The device's answer to a whole control transfer: its data stage (device to host, at most the
// setup's length) and how the transfer ended.
struct ControlReply {
    Handshake handshake = Handshake::Ack;
    std::vector<std::uint8_t> data;
};

// One bulk IN transaction: how many bytes of the room the device filled.
struct InPacket {
    Handshake handshake = Handshake::Ack;
    std::size_t length = 0;
};

// A whole bulk transfer: how it ended and how many bytes it moved.
struct BulkReply {
    Handshake handshake = Handshake::Ack;
    std::size_t length = 0;
};

class UsbFunction {
public:
    virtual ~UsbFunction() = default;

    // A control transfer on the default pipe, with the host's data stage if it sends one.
    virtual ControlReply Control(const SetupPacket &setup, std::span<const std::uint8_t> data) = 0;
    // One bulk OUT packet to the endpoint (its number, without the direction bit).
    virtual Handshake BulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> packet) = 0;
    // One bulk IN packet from the endpoint (with the direction bit): the device writes at most
    // room.size() bytes, one packet's worth or what is left of the transfer. Fewer than a full
    // packet ends the transfer.
    virtual InPacket BulkIn(std::uint8_t endpoint, std::span<std::uint8_t> room) = 0;
    // When on the bus the next bulk transaction runs, told before the bus asks for it: its packet
    // slot, which may lie after the moment its transfer was sent (the controller's latency, the
    // transfers queued before it). A device that keeps time keeps the bus's.
    virtual void PacketAt(Time at) { (void)at; }
    // A device behind a host controller of its own (a real one, reached through the host
    // system's USB stack) moves whole transfers, which that controller splits into packets: it
    // answers here, and the bus asks it nothing packet by packet. The endpoint has its
    // direction bit; an IN transfer fills the buffer, an OUT one sends it. A device that
    // answers packet by packet leaves this to the bus (nullopt).
    virtual std::optional<BulkReply> Bulk(std::uint8_t endpoint, std::span<std::uint8_t> buffer)
    {
        (void)endpoint;
        (void)buffer;
        return std::nullopt;
    }
};

}  // namespace standin::usb
