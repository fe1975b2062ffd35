// The device of one fuzz input: the emulated stick, with what it says on its way to the bus
// reshaped by the input. The input may change bytes of its configuration descriptor and its
// GET MAX LUN answer, stall or fail any control transfer but the descriptor requests and the
// hub's SET_ADDRESS (the descriptors themselves are what it changes), and for each bulk
// transaction stall it, give it no handshake, end an IN packet short, change a byte of a CSW,
// or have the device leave the cable. The bytes of the device's data are never changed, so that what reaches a
// caller's buffer can be told from what the device did not send.
// Runs on: the thread or worker fiber that submits the transfer to the bus (the fuzzer's thread,
// or a worker fiber inside it), at its IRQL: PASSIVE_LEVEL.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

#include "platform/usb/usb_function.h"

namespace fuzz {

class FuzzedDevice final : public standin::usb::UsbFunction {
public:
    FuzzedDevice(standin::usb::UsbFunction &device, FuzzedDataProvider &input);

    standin::usb::ControlReply Control(const standin::usb::SetupPacket &setup,
                                       std::span<const std::uint8_t> data) override;
    standin::usb::Handshake BulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> packet) override;
    standin::usb::InPacket BulkIn(std::uint8_t endpoint, std::span<std::uint8_t> room) override;
    void PacketAt(standin::Time at) override { device_.PacketAt(at); }

    // The device has left the cable: the world pulls the stick out.
    bool Gone() const { return gone_; }

private:
    enum class Fate { Pass, Stall, NoResponse, Short, ChangedByte, Gone };
    Fate NextFate();

    standin::usb::UsbFunction &device_;
    FuzzedDataProvider &input_;
    std::vector<std::pair<std::size_t, std::uint8_t>> configurationChanges_;
    bool gone_ = false;
};

}  // namespace fuzz
