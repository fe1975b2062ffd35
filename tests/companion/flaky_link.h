// The cable and host controller between the bus model and the emulated stick, as a test may
// make them fail: while a failure is set, the transactions it names get that handshake instead
// of reaching the device (a transaction error as on a controller whose device is about to leave,
// a stall, a device gone). The test may also rewrite bytes of the configuration descriptor the
// device gives, to play a device that describes itself otherwise. Everything else goes to the
// device as it is. A test may also have the next bulk IN transactions NAKed.
// Runs on: the thread that submits the transfer to the bus (the test's on the bus that completes
// at once; on the timed bus the thread each step runs on, as the adapter's worker), at its IRQL:
// PASSIVE_LEVEL; the test sets the failures between transfers.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/usb/usb_function.h"

namespace bulkscsi::test {

class FlakyLink final : public standin::usb::UsbFunction {
public:
    explicit FlakyLink(standin::usb::UsbFunction &device) : device_(device) {}

    standin::usb::ControlReply Control(const standin::usb::SetupPacket &setup,
                                       std::span<const std::uint8_t> data) override;
    standin::usb::Handshake BulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> packet) override;
    standin::usb::InPacket BulkIn(std::uint8_t endpoint, std::span<std::uint8_t> room) override;
    void PacketAt(standin::Time at) override { device_.PacketAt(at); }

    // What every control transfer and every bulk transaction gets while set.
    std::optional<standin::usb::Handshake> control;
    std::optional<standin::usb::Handshake> bulk;
    // The next this many bulk IN transactions are NAKed, as by a device not yet ready to send.
    unsigned naksIn = 0;
    // The Bulk-Only Mass Storage Reset alone gets this while set.
    std::optional<standin::usb::Handshake> classReset;
    // Bytes of the configuration descriptor changed on the way: (offset, value).
    std::vector<std::pair<std::size_t, std::uint8_t>> configurationChanges;
    // The requests that reached the link, by kind.
    unsigned classResets = 0;
    unsigned clearHalts = 0;
    unsigned bulkTransactions = 0;

private:
    standin::usb::UsbFunction &device_;
};

}  // namespace bulkscsi::test
