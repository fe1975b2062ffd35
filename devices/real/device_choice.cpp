/*
 * Turns the user's text into a device choice, compares that choice with a device's ids or
 * position, and prints both in the same notation. The kind of choice decides what its two numbers
 * mean, so parsing, printing and matching must agree on it.
 */
#include "devices/real/device_choice.h"

#include <cstdio>
#include <regex>

namespace realusb {
namespace {

std::string Hex4(std::uint16_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

}  // namespace

std::string DeviceChoice::Text() const
{
    return by == By::Ids ? Hex4(first) + ":" + Hex4(second)
                         : std::to_string(first) + ":" + std::to_string(second);
}

std::string DeviceName::Text() const
{
    // to_string widens the 8-bit bus and address to int, so they print as numbers, not characters.
    return std::to_string(bus) + ":" + std::to_string(address) + " (" + Hex4(vendorId) + ":" +
           Hex4(productId) + ")";
}

std::optional<DeviceChoice> ParseDeviceChoice(const std::string &text)
{
    static const std::regex kIds("([0-9A-Fa-f]{4}):([0-9A-Fa-f]{4})");
    static const std::regex kPlace("([0-9]{1,3}):([0-9]{1,3})");
    std::smatch parts;
    // The two forms cannot overlap: ids need four digits on each side, a place has at most three.
    // The digit limits also keep stoul from overflowing. "1:5" becomes a place, "1:128" gives
    // nullopt.
    if (std::regex_match(text, parts, kIds)) {
        return DeviceChoice{DeviceChoice::By::Ids,
                            static_cast<std::uint16_t>(std::stoul(parts[1], nullptr, 16)),
                            static_cast<std::uint16_t>(std::stoul(parts[2], nullptr, 16))};
    }
    if (std::regex_match(text, parts, kPlace)) {
        unsigned long bus = std::stoul(parts[1]);
        unsigned long address = std::stoul(parts[2]);
        // USB addresses are 1 to 127; Linux numbers its buses from 1.
        if (bus < 1 || bus > 255 || address < 1 || address > 127) {
            return std::nullopt;
        }
        return DeviceChoice{DeviceChoice::By::Place, static_cast<std::uint16_t>(bus),
                            static_cast<std::uint16_t>(address)};
    }
    return std::nullopt;
}

// Ids can match several devices of the same model; a place tells those apart.
bool Matches(const DeviceChoice &choice, const DeviceName &device)
{
    if (choice.by == DeviceChoice::By::Ids) {
        return device.vendorId == choice.first && device.productId == choice.second;
    }
    return device.bus == choice.first && device.address == choice.second;
}

}  // namespace realusb
