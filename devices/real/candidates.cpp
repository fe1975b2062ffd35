#include "devices/real/candidates.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "scsitext/device_text.h"
#include "devices/real/capacity_probe.h"
#include "devices/real/interface_claim.h"
#include "devices/real/usb_session.h"

namespace realusb {
namespace {

constexpr std::uint8_t kMassStorage = 0x08;
constexpr std::uint8_t kScsiCommandSet = 0x06;
constexpr std::uint8_t kBulkOnly = 0x50;

std::optional<std::uint8_t> MassStorageInterface(libusb_device *device)
{
    libusb_config_descriptor *config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS) {
        return std::nullopt;
    }
    std::optional<std::uint8_t> found;
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
        for (int alt = 0; alt < config->interface[i].num_altsetting; ++alt) {
            const libusb_interface_descriptor &setting = config->interface[i].altsetting[alt];
            if (setting.bInterfaceClass == kMassStorage && setting.bInterfaceSubClass == kScsiCommandSet &&
                setting.bInterfaceProtocol == kBulkOnly) {
                found = setting.bInterfaceNumber;
                break;
            }
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

std::string StringOf(libusb_device_handle *handle, std::uint8_t index)
{
    unsigned char text[256];
    if (index == 0) {
        return {};
    }
    int length = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
    return length > 0 ? scsitext::DeviceText(std::string_view(reinterpret_cast<char *>(text),
                                                           static_cast<std::size_t>(length)))
                      : std::string();
}

// The system's driver names the unit's size, in 512-byte sectors, under the interface in sysfs.
std::optional<std::uint64_t> SectorsFromSystem(libusb_device *device, std::uint8_t interface,
                                               std::uint8_t configuration)
{
    std::uint8_t ports[8];
    int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    if (depth <= 0) {
        return std::nullopt;
    }
    std::string name = std::to_string(libusb_get_bus_number(device)) + "-";
    for (int i = 0; i < depth; ++i) {
        name += (i == 0 ? "" : ".") + std::to_string(ports[i]);
    }
    name += ":" + std::to_string(configuration) + "." + std::to_string(interface);
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk("/sys/bus/usb/devices/" + name, error);
    for (; !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
        const std::filesystem::path &path = walk->path();
        if (walk.depth() > 5) {
            walk.disable_recursion_pending();
        }
        if (path.filename() == "size" && path.parent_path().parent_path().filename() == "block") {
            std::uint64_t sectors = 0;
            if (std::ifstream(path) >> sectors) {
                return sectors;
            }
        }
    }
    return std::nullopt;
}

void Describe(libusb_device *device, Candidate &candidate, bool askDevices)
{
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    libusb_device_handle *handle = nullptr;
    int opened = libusb_open(device, &handle);
    if (opened != LIBUSB_SUCCESS) {
        candidate.unknown = opened == LIBUSB_ERROR_ACCESS ? "no permission to open it (root, or a udev rule)"
                                                          : "cannot open it: " + ErrorText(opened);
        return;
    }
    candidate.vendor = StringOf(handle, descriptor.iManufacturer);
    candidate.product = StringOf(handle, descriptor.iProduct);
    candidate.serial = StringOf(handle, descriptor.iSerialNumber);
    int configuration = 0;
    libusb_get_configuration(handle, &configuration);
    if (auto sectors = SectorsFromSystem(device, candidate.interface,
                                         static_cast<std::uint8_t>(configuration))) {
        candidate.blocks = *sectors;
        candidate.blockSize = 512;
    } else if (libusb_kernel_driver_active(handle, candidate.interface) == 1) {
        candidate.unknown = "capacity unknown: the system's driver holds it and names none";
    } else if (askDevices) {
        try {
            InterfaceClaim claim(handle, candidate.interface, candidate.name.Text());
            if (auto capacity = ProbeCapacity(handle, candidate.interface)) {
                candidate.blocks = capacity->blocks;
                candidate.blockSize = capacity->blockSize;
            } else {
                candidate.unknown = "capacity unknown: the device did not tell it";
            }
        } catch (const UsbError &) {
            candidate.unknown = "capacity unknown: its interface is taken";
        }
    }
    libusb_close(handle);
}

std::string Size(std::uint64_t bytes)
{
    const char *units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

}  // namespace

std::vector<Candidate> FindMassStorage(libusb_context *context, bool askDevices)
{
    libusb_device **list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    std::vector<Candidate> candidates;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device *device = list[i];
        std::optional<std::uint8_t> interface = MassStorageInterface(device);
        if (!interface) {
            continue;
        }
        libusb_device_descriptor descriptor{};
        libusb_get_device_descriptor(device, &descriptor);
        Candidate candidate;
        candidate.name = {libusb_get_bus_number(device), libusb_get_device_address(device),
                          descriptor.idVendor, descriptor.idProduct};
        candidate.interface = *interface;
        Describe(device, candidate, askDevices);
        candidates.push_back(candidate);
    }
    if (list != nullptr) {
        libusb_free_device_list(list, 1);
    }
    return candidates;
}

Candidate ChooseDevice(libusb_context *context, const DeviceChoice &choice)
{
    std::vector<Candidate> all = FindMassStorage(context, false);
    std::vector<Candidate> matching;
    std::copy_if(all.begin(), all.end(), std::back_inserter(matching),
                 [&](const Candidate &candidate) { return Matches(choice, candidate.name); });
    if (matching.size() == 1) {
        return matching.front();
    }
    if (all.empty()) {
        throw UsbError("no USB mass-storage device is plugged in: plug in the one " + choice.Text() +
                       " names");
    }
    if (matching.empty()) {
        throw UsbError("no USB mass-storage device is " + choice.Text() +
                       "; the system has:\n" + ListText(all));
    }
    throw UsbError(std::to_string(matching.size()) + " USB mass-storage devices are " +
                   choice.Text() + ": name one by BUS:ADDRESS:\n" + ListText(matching));
}

std::string ListText(const std::vector<Candidate> &candidates)
{
    if (candidates.empty()) {
        return "no USB mass-storage device (class 08, SCSI, Bulk-Only) is plugged in\n";
    }
    std::string text;
    for (const Candidate &candidate : candidates) {
        text += "  " + candidate.name.Text() + "  interface " + std::to_string(candidate.interface);
        for (const std::string *field : {&candidate.vendor, &candidate.product}) {
            if (!field->empty()) {
                text += "  " + *field;
            }
        }
        if (!candidate.serial.empty()) {
            text += "  serial " + candidate.serial;
        }
        if (candidate.blocks) {
            text += "  " + Size(*candidate.blocks * candidate.blockSize) + " (" +
                    std::to_string(*candidate.blocks) + " blocks of " +
                    std::to_string(candidate.blockSize) + " bytes)";
        }
        if (!candidate.unknown.empty()) {
            text += "  [" + candidate.unknown + "]";
        }
        text += "\n";
    }
    return text;
}

}  // namespace realusb
