// The hub meets a device plugged into its port, as a host's USB stack does before any driver
// loads (USB 2.0 9.1.2): the device descriptor at the default address, the device's own address,
// the descriptors again, the configuration descriptor (first its header, then whole) and the
// strings it names. A bus monitor sees each request, so that it can tell the device's class and
// its pipes.
// Runs on: the thread that plugs the device in (the driving thread), at PASSIVE_LEVEL.
#include <stdexcept>
#include <string>

#include "platform/usb/usb_bus.h"

namespace standin::usb {
namespace {

constexpr std::uint16_t kEnglish = 0x0409;
constexpr std::uint16_t kLongestString = 255;

SetupPacket DescriptorRequest(std::uint8_t type, std::uint8_t index, std::uint16_t language,
                              std::uint16_t length)
{
    // The value field holds the descriptor type in its high byte and the index in its low byte:
    // type 2, index 0 gives 0x0200.
    return {kDeviceToHost, kGetDescriptor, static_cast<std::uint16_t>(type << 8 | index), language,
            length};
}

[[noreturn]] void Refuse(const std::string &why)
{
    throw std::runtime_error("the USB device does not enumerate: " + why +
                             "; give it a valid device and configuration descriptor");
}

}  // namespace

// Calls the device directly, with no URB or IRP. One event serves both notifications, so
// submission and completion share their id. A refusal throws through Enumerate to Plug, which then
// forgets the device.
std::vector<std::uint8_t> UsbBus::HubRequest(std::uint8_t address, const SetupPacket &setup)
{
    TransferEvent event;
    event.id = nextId_++;
    event.type = TransferType::Control;
    // Control requests use endpoint 0, so just the direction bit is left.
    event.endpoint = setup.requestType & kDeviceToHost;
    event.address = address;
    event.setup = setup;
    event.length = setup.length;
    Time start = Now();
    Notify(event, start);
    ControlReply reply = device_->Control(setup, {});
    if (reply.handshake != Handshake::Ack) {
        Refuse("it did not accept request 0x" + std::to_string(setup.request) + " (value " +
               std::to_string(setup.value) + ")");
    }
    // A device may answer with more than was asked; the surplus is cut before the event's span is
    // taken, as resizing later could leave the span wrong.
    if (reply.data.size() > setup.length) {
        reply.data.resize(setup.length);
    }
    event.stage = TransferEvent::Stage::Completed;
    event.length = static_cast<std::uint32_t>(reply.data.size());
    event.data = reply.data;
    event.status = USBD_STATUS_SUCCESS;
    // One slot each for setup and status, plus the data in packets of 64 bytes rounded up: 18
    // bytes take 2 + 1 = 3 slots, an empty reply 2.
    Notify(event, schedule_.Book(start, 2 + (reply.data.size() + 63) / 64));
    return reply.data;
}

void UsbBus::Enumerate()
{
    std::vector<std::uint8_t> first =
        HubRequest(0, DescriptorRequest(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 64));
    // The size is checked before the type byte is read. A reply of 8 bytes is enough here, since
    // the whole descriptor is read again below.
    if (first.size() < 8 || first[1] != USB_DEVICE_DESCRIPTOR_TYPE) {
        Refuse("its first device descriptor is not one");
    }
    // The new address travels in the value field and there is no data stage. This request still
    // goes to address 0; those after it use kDeviceAddress.
    HubRequest(0, {0x00, kSetAddress, kDeviceAddress, 0, 0});
    deviceDescriptor_ = HubRequest(
        kDeviceAddress, DescriptorRequest(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, sizeof(USB_DEVICE_DESCRIPTOR)));
    // The exact size matters: the bytes are read as a USB_DEVICE_DESCRIPTOR below.
    if (deviceDescriptor_.size() != sizeof(USB_DEVICE_DESCRIPTOR)) {
        Refuse("its device descriptor has " + std::to_string(deviceDescriptor_.size()) + " bytes");
    }
    std::vector<std::uint8_t> header = HubRequest(
        kDeviceAddress,
        DescriptorRequest(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, sizeof(USB_CONFIGURATION_DESCRIPTOR)));
    if (header.size() != sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        header[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        Refuse("its configuration descriptor has no valid header");
    }
    // The total length is little-endian in bytes 2 and 3: 0x20, 0x00 means 32 bytes, the header
    // included.
    auto total = static_cast<std::uint16_t>(header[2] | header[3] << 8);
    configuration_ =
        HubRequest(kDeviceAddress, DescriptorRequest(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, total));
    if (configuration_.size() != total) {
        Refuse("its configuration descriptor is shorter than its total length");
    }
    const USB_DEVICE_DESCRIPTOR *device =
        reinterpret_cast<const USB_DEVICE_DESCRIPTOR *>(deviceDescriptor_.data());
    const UCHAR strings[] = {device->iManufacturer, device->iProduct, device->iSerialNumber};
    bool named = false;
    for (UCHAR index : strings) {
        // Index 0 means that the device has no such string.
        if (index == 0) {
            continue;
        }
        // String descriptor 0 lists the languages, so it is asked for once, before the first real
        // string. The string replies are not kept, but a refused one still fails the enumeration.
        if (!named) {
            HubRequest(kDeviceAddress, DescriptorRequest(USB_STRING_DESCRIPTOR_TYPE, 0, 0, kLongestString));
            named = true;
        }
        HubRequest(kDeviceAddress, DescriptorRequest(USB_STRING_DESCRIPTOR_TYPE, index, kEnglish, kLongestString));
    }
}

}  // namespace standin::usb
