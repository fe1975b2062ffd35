// The USB mass-storage devices the system sees (interfaces of class 08, subclass 06 SCSI,
// protocol 50 Bulk-Only), with what each says of itself, for --usb-list and for the message
// when a choice names none or several.
// Runs on: the driving thread, before the world is built (--usb-list, a choice's check); no IRQL:
// outside the kernel model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/real/device_choice.h"

struct libusb_context;

namespace realusb {

struct Candidate {
    DeviceName name;
    std::uint8_t interface = 0;
    std::string vendor;   // the device's strings, empty when it has none
    std::string product;
    std::string serial;
    std::optional<std::uint64_t> blocks;  // the capacity of logical unit 0, when known
    std::uint32_t blockSize = 0;
    std::string unknown;  // why strings or capacity are missing
    std::string speed;    // "high speed (480 Mbit/s)": as its host controller runs it
    std::uint16_t usbVersion = 0;  // bcdUSB of its device descriptor: 0x0210 is USB 2.1
};

// What a mass-storage interface the driver cannot drive speaks instead of SCSI commands over
// Bulk-Only: "SCSI commands over UAS (protocol 62h), not over Bulk-Only (50h)".
std::string MassStorageSpeaks(std::uint8_t subclass, std::uint8_t protocol);

// The speed libusb names (LIBUSB_SPEED_HIGH, ...) in words, with its signalling rate.
std::string SpeedOf(int libusbSpeed);
// "high speed (480 Mbit/s), USB 2.1": what the device's link is, for the report.
std::string LinkText(const Candidate &candidate);

// Capacity is asked of the system's driver where it holds the device, else of the device
// itself when `askDevices` (a short READ CAPACITY exchange on the free interface).
std::vector<Candidate> FindMassStorage(libusb_context *context, bool askDevices);

// The one candidate the choice names. Throws UsbError when none or several match, with the
// candidates there are.
Candidate ChooseDevice(libusb_context *context, const DeviceChoice &choice);

// One line per candidate, or a line saying there is none.
std::string ListText(const std::vector<Candidate> &candidates);

}  // namespace realusb
