/*
 * Builds the device, configuration and string descriptors as raw bytes. BuildDescriptors writes
 * the device descriptor first, then the interface and endpoint parts, whose sizes the
 * configuration header needs before it can be written, and last the strings. The string numbers in
 * the device descriptor are positions in the strings list, so the two must change together.
 */
#include "devices/emulated/usb_descriptors.h"

#include <stdexcept>

namespace device {
namespace {

constexpr std::uint8_t kDeviceType = 0x01;
constexpr std::uint8_t kConfigurationType = 0x02;
constexpr std::uint8_t kStringType = 0x03;
constexpr std::uint8_t kInterfaceType = 0x04;
constexpr std::uint8_t kEndpointType = 0x05;
constexpr std::uint8_t kBulk = 0x02;

void Append16(std::vector<std::uint8_t> &bytes, std::uint16_t value)
{
    // Low byte first, as USB orders its fields: 0x0200 becomes 00 02.
    bytes.push_back(static_cast<std::uint8_t>(value));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

std::vector<std::uint8_t> Endpoint(std::uint8_t address, std::uint16_t packet)
{
    std::vector<std::uint8_t> bytes{7, kEndpointType, address, kBulk};
    Append16(bytes, packet);
    bytes.push_back(0);
    return bytes;
}

// USB 2.0 9.6.7: UTF-16LE after a two-byte header; the strings here are ASCII.
std::vector<std::uint8_t> StringDescriptor(const std::string &text)
{
    // The length byte counts the header and two bytes per character: 126 characters give 254,
    // while 127 would give 256 and not fit.
    if (text.size() > 126) {
        throw std::invalid_argument("USB string '" + text + "' is too long; give at most 126 characters");
    }
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(2 + 2 * text.size()), kStringType};
    for (char c : text) {
        Append16(bytes, static_cast<std::uint8_t>(c));
    }
    return bytes;
}

}  // namespace

UsbDescriptors BuildDescriptors(const UsbIdentity &identity, std::uint16_t bulkPacket)
{
    UsbDescriptors descriptors;
    // USB 2.0 9.6.1; the class is given by the interface, endpoint 0 takes 64-byte packets.
    std::vector<std::uint8_t> &device = descriptors.device;
    device = {18, kDeviceType};
    Append16(device, 0x0200);
    device.insert(device.end(), {0, 0, 0, 64});
    Append16(device, identity.vendorId);
    Append16(device, identity.productId);
    Append16(device, identity.release);
    // Strings 1, 2 and 3 are the manufacturer, product and serial number; the last byte is the
    // number of configurations.
    device.insert(device.end(), {1, 2, 3, 1});

    std::vector<std::uint8_t> interface{9, kInterfaceType, 0, 0, 2, kMassStorageClass,
                                        kScsiTransparentSubclass, kBulkOnlyProtocol, 0};
    std::vector<std::uint8_t> in = Endpoint(kBulkInEndpoint, bulkPacket);
    std::vector<std::uint8_t> out = Endpoint(kBulkOutEndpoint, bulkPacket);
    // Covers the 9-byte configuration header and the parts behind it: 9 + 9 + 7 + 7 = 32.
    auto total = static_cast<std::uint16_t>(9 + interface.size() + in.size() + out.size());
    // USB 2.0 9.6.3: bus-powered, 100 mA (in units of 2 mA).
    std::vector<std::uint8_t> &configuration = descriptors.configuration;
    configuration = {9, kConfigurationType};
    Append16(configuration, total);
    configuration.insert(configuration.end(), {1, kConfigurationValue, 0, 0x80, 50});
    for (const auto *part : {&interface, &in, &out}) {
        configuration.insert(configuration.end(), part->begin(), part->end());
    }

    descriptors.strings.push_back({4, kStringType, 0x09, 0x04});  // US English
    // The language list holds index 0, so this order gives the texts the numbers 1 to 3.
    for (const std::string *text : {&identity.manufacturer, &identity.product, &identity.serialNumber}) {
        descriptors.strings.push_back(StringDescriptor(*text));
    }
    return descriptors;
}

}  // namespace device
