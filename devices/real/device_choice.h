// Which real USB device a run takes, as the user names it: by its vendor and product ids
// ("0951:1666", four hexadecimal digits each) or by where it sits ("1:5", the bus number and
// the device's address in decimal, as lsusb shows them).
// Runs on: the thread that reads the options; no IRQL: outside the kernel model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace realusb {

struct DeviceChoice {
    enum class By { Ids, Place } by = By::Ids;
    std::uint16_t first = 0;   // the vendor id, or the bus number
    std::uint16_t second = 0;  // the product id, or the address

    // "0951:1666" or "1:5", as it was given.
    std::string Text() const;
};

// Where a device sits and what it says it is.
struct DeviceName {
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;

    // "1:5 (0951:1666)"
    std::string Text() const;
};

// nullopt for text that is neither form.
std::optional<DeviceChoice> ParseDeviceChoice(const std::string &text);
bool Matches(const DeviceChoice &choice, const DeviceName &device);

}  // namespace realusb
