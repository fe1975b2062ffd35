#include "devices/real/real_device.h"

#include <libusb.h>

#include <algorithm>

#include "devices/real/read_only_guard.h"

namespace realusb {
namespace {

using standin::usb::ControlReply;
using standin::usb::Handshake;
using standin::usb::SetupPacket;

// What the USB stack waits for a transfer before it gives up (USB 2.0 9.2.6.4 allows a device
// 5 s for a control request); a bulk transfer not done by then is as a NAKed one, left to the
// companion's own time-out and abort.
constexpr unsigned kTimeoutMs = 5000;
constexpr std::uint8_t kStandardToDevice = 0x00;
constexpr std::uint8_t kStandardToEndpoint = 0x02;

libusb_device_handle *Open(libusb_context *context, const Candidate &chosen)
{
    libusb_device **list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    libusb_device_handle *handle = nullptr;
    int status = LIBUSB_ERROR_NO_DEVICE;
    for (ssize_t i = 0; i < count; ++i) {
        if (libusb_get_bus_number(list[i]) == chosen.name.bus &&
            libusb_get_device_address(list[i]) == chosen.name.address) {
            status = libusb_open(list[i], &handle);
            break;
        }
    }
    if (list != nullptr) {
        libusb_free_device_list(list, 1);
    }
    if (status == LIBUSB_ERROR_ACCESS) {
        throw UsbError(PermissionAdvice(chosen.name.Text(), chosen.name.vendorId, chosen.name.productId));
    }
    if (status != LIBUSB_SUCCESS) {
        throw UsbError("cannot open USB device " + chosen.name.Text() + ": " + ErrorText(status) +
                       (status == LIBUSB_ERROR_NO_DEVICE ? "; it has gone: plug it in again" : ""));
    }
    return handle;
}

}  // namespace

RealDevice::RealDevice(const DeviceChoice &choice, RealDeviceSettings settings)
    : settings_(std::move(settings)), identity_(ChooseDevice(session_.Context(), choice)),
      handle_(Open(session_.Context(), identity_))
{
    try {
        claim_ = std::make_unique<InterfaceClaim>(handle_, identity_.interface, identity_.name.Text());
    } catch (...) {
        libusb_close(handle_);
        throw;
    }
}

RealDevice::~RealDevice()
{
    claim_.reset();
    libusb_close(handle_);
}

Handshake RealDevice::Answer(int status)
{
    switch (status) {
    case LIBUSB_SUCCESS: return Handshake::Ack;
    case LIBUSB_ERROR_PIPE: return Handshake::Stall;
    case LIBUSB_ERROR_TIMEOUT: return Handshake::Nak;
    case LIBUSB_ERROR_NO_DEVICE:
        if (!gone_.exchange(true) && settings_.onGone) {
            settings_.onGone();
        }
        return Handshake::Gone;
    default: return Handshake::NoResponse;
    }
}

ControlReply RealDevice::Control(const SetupPacket &setup, std::span<const std::uint8_t> data)
{
    if ((setup.requestType & 0x7F) == kStandardToDevice || setup.requestType == kStandardToEndpoint) {
        if (std::optional<ControlReply> handled = Standard(setup)) {
            return *handled;
        }
    }
    bool in = (setup.requestType & standin::usb::kDeviceToHost) != 0;
    std::vector<std::uint8_t> buffer(setup.length);
    if (!in) {
        std::copy_n(data.begin(), std::min<std::size_t>(data.size(), buffer.size()), buffer.begin());
    }
    int moved = libusb_control_transfer(handle_, setup.requestType, setup.request, setup.value,
                                        setup.index, buffer.data(), setup.length, kTimeoutMs);
    if (moved < 0) {
        return {Answer(moved), {}};
    }
    buffer.resize(in ? static_cast<std::size_t>(moved) : 0);
    return {Handshake::Ack, std::move(buffer)};
}

// The requests the host system's stack has made already, or makes itself: the device keeps the
// address and configuration the system gave it, and a halt is cleared on both sides of the
// pipe. nullopt: the request goes to the device as it is.
std::optional<ControlReply> RealDevice::Standard(const SetupPacket &setup)
{
    switch (setup.request) {
    case standin::usb::kSetAddress: return ControlReply{Handshake::Ack, {}};
    case standin::usb::kSetConfiguration: {
        int current = 0;
        libusb_get_configuration(handle_, &current);
        // Deconfiguring at the end leaves it configured for the system's driver.
        bool kept = setup.value == 0 || setup.value == current;
        return ControlReply{kept ? Handshake::Ack : Handshake::Stall, {}};
    }
    case standin::usb::kClearFeature:
        if (setup.requestType == kStandardToEndpoint && setup.value == standin::usb::kEndpointHalt) {
            return ControlReply{Answer(libusb_clear_halt(handle_, static_cast<unsigned char>(setup.index))), {}};
        }
        break;
    default: break;
    }
    return std::nullopt;
}

std::optional<standin::usb::BulkReply> RealDevice::Bulk(std::uint8_t endpoint, std::span<std::uint8_t> buffer)
{
    bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
    if (!in && !settings_.allowWrites && !ReadOnlyAllows(buffer)) {
        return standin::usb::BulkReply{Handshake::Stall, 0};
    }
    int moved = 0;
    int status = libusb_bulk_transfer(handle_, endpoint, buffer.data(), static_cast<int>(buffer.size()),
                                      &moved, kTimeoutMs);
    Handshake handshake = Answer(status);
    if (!in && handshake == Handshake::Ack && IsCommandBlock(buffer)) {
        ++commands_;
    }
    return standin::usb::BulkReply{handshake, static_cast<std::size_t>(std::max(moved, 0))};
}

// The bus asks packet by packet only a device that moves no whole transfers; these are its
// one-packet transfers all the same.
standin::usb::Handshake RealDevice::BulkOut(std::uint8_t endpoint, std::span<const std::uint8_t> packet)
{
    std::vector<std::uint8_t> copy(packet.begin(), packet.end());
    return Bulk(endpoint, copy)->handshake;
}

standin::usb::InPacket RealDevice::BulkIn(std::uint8_t endpoint, std::span<std::uint8_t> room)
{
    standin::usb::BulkReply reply = *Bulk(endpoint, room);
    return {reply.handshake, reply.length};
}

}  // namespace realusb
