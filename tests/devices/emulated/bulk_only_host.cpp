#include "tests/devices/emulated/bulk_only_host.h"

#include <algorithm>

namespace device::test {
namespace {

using standin::usb::Handshake;

void Put32(Bytes &bytes, std::size_t at, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint32_t Get32(const Bytes &bytes, std::size_t at)
{
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
           std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

}  // namespace

Bytes BulkOnlyHost::Cbw(std::uint32_t tag, std::uint32_t length, HostDirection direction,
                        std::uint8_t lun, const Bytes &cdb)
{
    Bytes cbw(kCbwBytes, 0);
    Put32(cbw, 0, kCbwSignature);
    Put32(cbw, 4, tag);
    Put32(cbw, 8, length);
    cbw[12] = direction == HostDirection::In ? 0x80 : 0x00;
    cbw[13] = lun;
    cbw[14] = static_cast<std::uint8_t>(cdb.size());
    std::copy(cdb.begin(), cdb.end(), cbw.begin() + 15);
    return cbw;
}

Handshake BulkOnlyHost::SendCbw(const Bytes &cbw) { return device_.BulkOut(kBulkOutEndpoint, cbw); }

Exchange BulkOnlyHost::Run(const Bytes &cdb, HostDirection direction, std::uint32_t length,
                           const Bytes &out, std::uint8_t lun)
{
    Exchange exchange;
    if (SendCbw(Cbw(tag_++, length, direction, lun, cdb)) != Handshake::Ack) {
        return exchange;
    }
    Bytes room(packet_);
    while (direction == HostDirection::In && exchange.moved < length) {
        std::size_t ask = std::min<std::size_t>(packet_, length - exchange.moved);
        standin::usb::InPacket packet = device_.BulkIn(kBulkInEndpoint, {room.data(), ask});
        if (packet.handshake != Handshake::Ack) {
            exchange.dataStalled = packet.handshake == Handshake::Stall;
            break;
        }
        exchange.dataIn.insert(exchange.dataIn.end(), room.begin(), room.begin() + packet.length);
        exchange.moved += static_cast<std::uint32_t>(packet.length);
        if (packet.length < packet_) {
            break;
        }
    }
    while (direction == HostDirection::Out && exchange.moved < length) {
        std::size_t chunk = std::min<std::size_t>(packet_, length - exchange.moved);
        Bytes piece(out.begin() + exchange.moved, out.begin() + exchange.moved + chunk);
        if (device_.BulkOut(kBulkOutEndpoint, piece) != Handshake::Ack) {
            exchange.dataStalled = true;
            break;
        }
        exchange.moved += static_cast<std::uint32_t>(chunk);
    }
    if (exchange.dataStalled) {
        ClearHalt(direction == HostDirection::In ? kBulkInEndpoint : kBulkOutEndpoint);
    }
    exchange.csw = ReadCsw();
    return exchange;
}

std::optional<Csw> BulkOnlyHost::ReadCsw()
{
    Bytes room(packet_);
    standin::usb::InPacket packet = device_.BulkIn(kBulkInEndpoint, {room.data(), kCswBytes});
    if (packet.handshake != Handshake::Ack || packet.length != kCswBytes) {
        return std::nullopt;
    }
    return Csw{Get32(room, 0), Get32(room, 4), Get32(room, 8), room[12]};
}

void BulkOnlyHost::ClearHalt(std::uint8_t endpoint)
{
    device_.Control({0x02, 0x01, 0, endpoint, 0}, {});
}

void BulkOnlyHost::ResetRecovery()
{
    device_.Control({0x21, 0xFF, 0, 0, 0}, {});
    ClearHalt(kBulkInEndpoint);
    ClearHalt(kBulkOutEndpoint);
}

}  // namespace device::test
