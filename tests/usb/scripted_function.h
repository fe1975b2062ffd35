// A USB device for the bus model's tests: one configuration with one bulk-in (0x81) and one
// bulk-out (0x02) endpoint, answering each transaction as the test queued it (an
// acknowledgement by default), and recording what the bus sent it.
// Runs on: the thread that submits the transfer (the test's, or a worker thread it starts; the
// hub's requests: the test's as it plugs the device in), under the bus's lock, at that thread's IRQL.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "platform/usb/usb_function.h"

namespace bulkscsi::test {

class ScriptedFunction final : public standin::usb::UsbFunction {
public:
    using Bytes = std::vector<std::uint8_t>;

    explicit ScriptedFunction(std::uint16_t bulkPacket);
    // A device with this configuration descriptor in place of its own.
    explicit ScriptedFunction(Bytes configuration);

    standin::usb::ControlReply Control(const standin::usb::SetupPacket &setup,
                                       std::span<const std::uint8_t> data) override;
    standin::usb::Handshake BulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> packet) override;
    standin::usb::InPacket BulkIn(std::uint8_t endpoint, std::span<std::uint8_t> room) override;
    // Whole transfers, once MoveWholeTransfers is asked for, answered from the same queue.
    std::optional<standin::usb::BulkReply> Bulk(std::uint8_t endpoint, std::span<std::uint8_t> buffer) override;

    // The device moves whole transfers from now on, as a real one behind its own controller.
    void MoveWholeTransfers() { whole_ = true; }

    // The next bulk transactions' answers, oldest first; an IN answer fills its room with
    // `fill` bytes of the given length.
    void Queue(standin::usb::Handshake handshake, std::size_t length = 0);
    // Every control transfer after this gets the handshake.
    void AnswerControl(standin::usb::Handshake handshake) { control_ = handshake; }

    std::vector<standin::usb::SetupPacket> setups;
    std::vector<Bytes> packetsOut;
    std::size_t packetsIn = 0;
    std::vector<std::size_t> wholeTransfers;  // the length of each, as the bus gave it

private:
    struct Answer {
        standin::usb::Handshake handshake;
        std::size_t length;
    };
    Answer Next(std::size_t room);

    Bytes device_;
    Bytes configuration_;
    std::deque<Answer> answers_;
    standin::usb::Handshake control_ = standin::usb::Handshake::Ack;
    bool whole_ = false;
};

}  // namespace bulkscsi::test
