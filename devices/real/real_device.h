// A real USB mass-storage device behind the USB bus model: the device's PDO carries each of the
// companion's URBs to it through libusb, the host system's USB stack. Control transfers go to
// its default pipe (but the address, which the system gave it, and the configuration it runs
// in); a clear of an endpoint's halt resets the host's side of that pipe as well; bulk
// transfers go whole to its endpoints. A device that does not answer within the time-out
// NAKs, one that stalls stalls, any other failure is a transaction error, and a device that
// is gone is gone: the run hears of it once, as a surprise removal.
//
// The run's hold of the device is for the run only: the system's driver comes back when it
// ends. Unless writes are allowed, only commands that read or ask reach the device (see
// read_only_guard.h); anything else is stalled before it gets there.
//
// Runs on: opened and closed by the driving thread; each transfer on the thread that submits it
// to the bus, under the bus's lock, at its IRQL, waiting in libusb until the device answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/usb/usb_function.h"
#include "devices/real/candidates.h"
#include "devices/real/device_choice.h"
#include "devices/real/interface_claim.h"
#include "devices/real/usb_session.h"

struct libusb_device_handle;

namespace realusb {

struct RealDeviceSettings {
    bool allowWrites = false;
    // Called once, from the thread of the transfer that found the device gone.
    std::function<void()> onGone;
};

class RealDevice final : public standin::usb::UsbFunction {
public:
    // Opens the one mass-storage device the choice names and takes its interface. Throws
    // UsbError when none or several match (listing the candidates), or when it may not be
    // opened (naming the udev rule or root) or taken.
    RealDevice(const DeviceChoice &choice, RealDeviceSettings settings);
    ~RealDevice() override;
    RealDevice(const RealDevice &) = delete;
    RealDevice &operator=(const RealDevice &) = delete;

    standin::usb::ControlReply Control(const standin::usb::SetupPacket &setup,
                                       std::span<const std::uint8_t> data) override;
    standin::usb::Handshake BulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> packet) override;
    standin::usb::InPacket BulkIn(std::uint8_t endpoint, std::span<std::uint8_t> room) override;
    std::optional<standin::usb::BulkReply> Bulk(std::uint8_t endpoint,
                                                std::span<std::uint8_t> buffer) override;

    // The device as it was found: where it sits, its strings and capacity.
    const Candidate &Identity() const { return identity_; }
    // Command block wrappers the device took.
    std::uint64_t Commands() const { return commands_; }

private:
    standin::usb::Handshake Answer(int status);
    std::optional<standin::usb::ControlReply> Standard(const standin::usb::SetupPacket &setup);

    RealDeviceSettings settings_;
    UsbSession session_;
    Candidate identity_;
    libusb_device_handle *handle_ = nullptr;
    std::unique_ptr<InterfaceClaim> claim_;
    std::atomic<std::uint64_t> commands_{0};
    std::atomic<bool> gone_{false};
};

}  // namespace realusb
