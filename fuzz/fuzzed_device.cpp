/*
 * Stands between the bus and a wrapped device and lets the fuzz input decide what becomes of the
 * transfers. A fate is drawn for a transfer, which is then answered here, passed on, or has its
 * reply altered. The choices come from one shared input stream, so the order of the draws decides
 * what a given input means. Once a fate is Gone, every later one is too.
 */
#include "fuzz/fuzzed_device.h"

#include <algorithm>
#include <vector>

namespace fuzz {
namespace {

using standin::usb::ControlReply;
using standin::usb::Handshake;
using standin::usb::InPacket;

constexpr std::uint8_t kConfigurationDescriptor = 0x02;
constexpr std::uint8_t kGetMaxLun = 0xFE;
constexpr std::size_t kCswBytes = 13;
constexpr int kMostConfigurationChanges = 4;

}  // namespace

FuzzedDevice::FuzzedDevice(standin::usb::UsbFunction &device, FuzzedDataProvider &input)
    : device_(device), input_(input)
{
    // Drawn once, up front, so that each read of the descriptor shows the same changes.
    int changes = input_.ConsumeIntegralInRange(0, kMostConfigurationChanges);
    for (int i = 0; i < changes; ++i) {
        std::size_t at = input_.ConsumeIntegralInRange<std::size_t>(0, 40);
        configurationChanges_.emplace_back(at, input_.ConsumeIntegral<std::uint8_t>());
    }
}

// Most transactions pass, so that commands get far enough to meet the rarer fates.
FuzzedDevice::Fate FuzzedDevice::NextFate()
{
    if (gone_) {
        return Fate::Gone;
    }
    // Of 256 rolls, 200 pass and only 252 to 255 unplug the device; a used-up input yields 0,
    // which passes.
    std::uint8_t roll = input_.ConsumeIntegral<std::uint8_t>();
    if (roll < 200) {
        return Fate::Pass;
    }
    if (roll < 212) {
        return Fate::Stall;
    }
    if (roll < 222) {
        return Fate::NoResponse;
    }
    if (roll < 236) {
        return Fate::Short;
    }
    if (roll < 252) {
        return Fate::ChangedByte;
    }
    gone_ = true;
    return Fate::Gone;
}

ControlReply FuzzedDevice::Control(const standin::usb::SetupPacket &setup, std::span<const std::uint8_t> data)
{
    // The device acts on the request before its fate is drawn, so a stalled one may still have
    // taken effect.
    ControlReply reply = device_.Control(setup, data);
    if (setup.request == standin::usb::kGetDescriptor && setup.value >> 8 == kConfigurationDescriptor) {
        for (auto [at, value] : configurationChanges_) {
            // A short read, say of 9 bytes, takes only the changes at offsets 0 to 8.
            if (at < reply.data.size()) {
                reply.data[at] = value;
            }
        }
    }
    // Returns before a fate is drawn, so these requests use up no input here.
    if (setup.request == standin::usb::kGetDescriptor || setup.request == standin::usb::kSetAddress) {
        return reply;
    }
    if (setup.request == kGetMaxLun && !reply.data.empty() && input_.ConsumeBool()) {
        reply.data[0] = input_.ConsumeIntegral<std::uint8_t>();
    }
    switch (NextFate()) {
    case Fate::Stall: return {Handshake::Stall, {}};
    case Fate::NoResponse: return {Handshake::NoResponse, {}};
    case Fate::Gone: return {Handshake::Gone, {}};
    default: return reply;
    }
}

Handshake FuzzedDevice::BulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> packet)
{
    switch (NextFate()) {
    case Fate::Stall: return Handshake::Stall;
    case Fate::NoResponse: return Handshake::NoResponse;
    case Fate::Gone: return Handshake::Gone;
    // Short and ChangedByte mean nothing for an OUT packet, which goes through whole.
    default: return device_.BulkOut(endpoint, packet);
    }
}

InPacket FuzzedDevice::BulkIn(std::uint8_t endpoint, std::span<std::uint8_t> room)
{
    Fate fate = NextFate();
    switch (fate) {
    case Fate::Stall: return {Handshake::Stall, 0};
    case Fate::NoResponse: return {Handshake::NoResponse, 0};
    case Fate::Gone: return {Handshake::Gone, 0};
    default: break;
    }
    // What the bus's buffer held, so that a packet ended short leaves the rest as it was: the
    // device wrote its whole packet into the room, and only the bytes that came count.
    std::vector<std::uint8_t> before;
    if (fate == Fate::Short) {
        before.assign(room.begin(), room.end());
    }
    InPacket packet = device_.BulkIn(endpoint, room);
    if (packet.handshake != Handshake::Ack || packet.length == 0) {
        return packet;
    }
    if (fate == Fate::Short) {
        // At least one byte is always lost: a 512-byte packet ends at 0 to 511. The zero-length
        // return above keeps the subtraction from wrapping.
        std::size_t sent = input_.ConsumeIntegralInRange<std::size_t>(0, packet.length - 1);
        std::copy(before.begin() + static_cast<std::ptrdiff_t>(sent),
                  before.begin() + static_cast<std::ptrdiff_t>(packet.length), room.begin() + static_cast<std::ptrdiff_t>(sent));
        packet.length = sent;
    } else if (fate == Fate::ChangedByte && packet.length == kCswBytes) {
        room[input_.ConsumeIntegralInRange<std::size_t>(0, kCswBytes - 1)] = input_.ConsumeIntegral<std::uint8_t>();
    }
    return packet;
}

}  // namespace fuzz
