// The USB descriptors of the emulated mass-storage device: one configuration with one interface
// of class 08 (mass storage), subclass 06 (SCSI transparent command set) and protocol 50
// (Bulk-Only Transport), a bulk-in and a bulk-out endpoint, and the strings it names.
// Runs on: the thread that submits the control transfer asking for them (the hub's and the
// companion's at plugging: the thread that plugs the stick in), at its IRQL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace device {

inline constexpr std::uint8_t kMassStorageClass = 0x08;
inline constexpr std::uint8_t kScsiTransparentSubclass = 0x06;
inline constexpr std::uint8_t kBulkOnlyProtocol = 0x50;
inline constexpr std::uint8_t kBulkInEndpoint = 0x81;
inline constexpr std::uint8_t kBulkOutEndpoint = 0x02;
inline constexpr std::uint8_t kConfigurationValue = 1;

// Who the device says it is. The ids are pid.codes' open-source vendor and a product of ours;
// Bulk-Only Transport 4.1.1 asks for a serial number of at least 12 hexadecimal digits.
struct UsbIdentity {
    std::uint16_t vendorId = 0x1209;
    std::uint16_t productId = 0xB5C5;
    std::uint16_t release = 0x0100;
    std::string manufacturer = "bulkscsi";
    std::string product = "Emulated Stick";
    std::string serialNumber = "B5C5000000000001";
};

struct UsbDescriptors {
    std::vector<std::uint8_t> device;
    std::vector<std::uint8_t> configuration;  // with its interface and endpoints
    // String descriptor 0 (the languages), then the manufacturer, product and serial number.
    std::vector<std::vector<std::uint8_t>> strings;
};

// The endpoints take bulk packets of this many bytes: 64 at full speed, 512 at high speed.
UsbDescriptors BuildDescriptors(const UsbIdentity &identity, std::uint16_t bulkPacket);

}  // namespace device
