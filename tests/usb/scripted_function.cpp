/*
 * Plays a device from a script: BulkOut, BulkIn and Bulk take their answers from one queue in call
 * order, whatever the endpoint, so a test must queue them in the order its transfers will run.
 * Control requests leave that queue alone and get a descriptor or the handshake set for them.
 */
#include "tests/usb/scripted_function.h"

#include <algorithm>

namespace bulkscsi::test {

using standin::usb::ControlReply;
using standin::usb::Handshake;

// The configuration's total length, 32, is 9 + 9 + 7 + 7, and the packet size goes low byte first:
// 512 becomes 0x00, 0x02.
ScriptedFunction::ScriptedFunction(std::uint16_t bulkPacket)
    : device_{18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, 1},
      configuration_{9, 2, 32, 0, 1, 1, 0, 0x80, 50,
                     9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
                     7, 5, 0x81, 2, static_cast<std::uint8_t>(bulkPacket), static_cast<std::uint8_t>(bulkPacket >> 8), 0,
                     7, 5, 0x02, 2, static_cast<std::uint8_t>(bulkPacket), static_cast<std::uint8_t>(bulkPacket >> 8), 0}
{
}

ScriptedFunction::ScriptedFunction(Bytes configuration) : ScriptedFunction(512)
{
    configuration_ = std::move(configuration);
}

ControlReply ScriptedFunction::Control(const standin::usb::SetupPacket &setup, std::span<const std::uint8_t>)
{
    setups.push_back(setup);
    if (control_ != Handshake::Ack) {
        return {control_, {}};
    }
    if (setup.request != 0x06) {
        return {};
    }
    const Bytes &descriptor = (setup.value >> 8) == 1 ? device_ : configuration_;
    ControlReply reply;
    // The reply is cut to the shorter of the two lengths: 64 bytes asked of the 18-byte device
    // descriptor give 18.
    reply.data.assign(descriptor.begin(), descriptor.begin() + std::min<std::size_t>(descriptor.size(), setup.length));
    return reply;
}

ScriptedFunction::Answer ScriptedFunction::Next(std::size_t room)
{
    if (answers_.empty()) {
        // With nothing queued the whole room is acknowledged, so 13 bytes asked are 13 moved.
        return {Handshake::Ack, room};
    }
    Answer answer = answers_.front();
    answers_.pop_front();
    return answer;
}

Handshake ScriptedFunction::BulkOut(std::uint8_t, std::span<const std::uint8_t> packet)
{
    packetsOut.emplace_back(packet.begin(), packet.end());
    return Next(packet.size()).handshake;
}

standin::usb::InPacket ScriptedFunction::BulkIn(std::uint8_t, std::span<std::uint8_t> room)
{
    ++packetsIn;
    Answer answer = Next(room.size());
    std::size_t length = std::min(answer.length, room.size());
    std::fill_n(room.begin(), length, std::uint8_t{0xA5});
    return {answer.handshake, length};
}

std::optional<standin::usb::BulkReply> ScriptedFunction::Bulk(std::uint8_t, std::span<std::uint8_t> buffer)
{
    if (!whole_) {
        // Returns before an answer is taken, which leaves the queue intact for BulkIn and BulkOut.
        return std::nullopt;
    }
    wholeTransfers.push_back(buffer.size());
    Answer answer = Next(buffer.size());
    return standin::usb::BulkReply{answer.handshake, std::min(answer.length, buffer.size())};
}

void ScriptedFunction::Queue(Handshake handshake, std::size_t length) { answers_.push_back({handshake, length}); }

}  // namespace bulkscsi::test
