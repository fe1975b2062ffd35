/*
 * Finds the attached USB devices that take SCSI commands over Bulk-Only and narrows a user's
 * choice down to one of them. A libusb scan picks devices by their interface descriptors and fills
 * a Candidate for each with its names, speed and, where it can be had, capacity. Capacity comes
 * from sysfs first; the device itself is asked only if the caller allows it and no system driver
 * is active. A choice that does not match exactly one candidate ends in a UsbError whose text
 * tells the user why or lists what there is.
 */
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

// The first of what `look` finds in an interface setting of the device's active configuration.
template <typename Look>
auto FirstSetting(libusb_device *device, Look look) -> decltype(look(libusb_interface_descriptor{}))
{
    // `look` must return an optional, since an empty result means "go on" in the loops below and
    // is also the answer when the active configuration cannot be read, as on an unconfigured
    // device.
    libusb_config_descriptor *config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS) {
        return std::nullopt;
    }
    decltype(look(libusb_interface_descriptor{})) found;
    // Alternate settings are searched too, in descriptor order, and both loops stop as soon as
    // something is found.
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
        for (int alt = 0; alt < config->interface[i].num_altsetting && !found; ++alt) {
            found = look(config->interface[i].altsetting[alt]);
        }
    }
    // The descriptors are freed before the result is returned, so `look` must return values of its
    // own and no pointer into the setting.
    libusb_free_config_descriptor(config);
    return found;
}

std::optional<std::uint8_t> MassStorageInterface(libusb_device *device)
{
    return FirstSetting(device, [](const libusb_interface_descriptor &setting) {
        // Class, subclass and protocol must match in the same setting. A drive with UAS (08/06/62)
        // in one alternate setting and Bulk-Only (08/06/50) in another is still found through the
        // second.
        bool bulkOnlyScsi = setting.bInterfaceClass == kMassStorage &&
                            setting.bInterfaceSubClass == kScsiCommandSet &&
                            setting.bInterfaceProtocol == kBulkOnly;
        return bulkOnlyScsi ? std::optional<std::uint8_t>(setting.bInterfaceNumber) : std::nullopt;
    });
}

std::string StringOf(libusb_device_handle *handle, std::uint8_t index)
{
    unsigned char text[256];
    // In USB, index 0 means that the device has no such string. A failed read gives an empty
    // string as well, so callers cannot tell the two apart.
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
    // USB allows at most seven ports in a chain, so eight places are enough. A root hub has no
    // port path and an error is negative; neither gives a sysfs name to look under.
    std::uint8_t ports[8];
    int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    if (depth <= 0) {
        return std::nullopt;
    }
    // Builds the name Linux gives the interface: bus 1, ports 4 and 2, configuration 1, interface
    // 0 become "1-4.2:1.0".
    std::string name = std::to_string(libusb_get_bus_number(device)) + "-";
    for (int i = 0; i < depth; ++i) {
        name += (i == 0 ? "" : ".") + std::to_string(ports[i]);
    }
    name += ":" + std::to_string(configuration) + "." + std::to_string(interface);
    std::error_code error;
    // With the error code overload a missing directory gives no exception but ends the loop at
    // once, and the size stays unknown. The walk does not follow symbolic links below its start,
    // which keeps it out of the loops that sysfs links form.
    std::filesystem::recursive_directory_iterator walk("/sys/bus/usb/devices/" + name, error);
    for (; !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
        const std::filesystem::path &path = walk->path();
        // Keeps the walk shallow. In host6/target6:0:0/6:0:0:0/block/sdb/size the file is at depth
        // 5, counted from 0, so the limit leaves it within reach.
        if (walk.depth() > 5) {
            walk.disable_recursion_pending();
        }
        // The directory two levels up must be "block", which accepts block/sdb/size but not a
        // partition's block/sdb/sdb1/size. The first such file that parses is the answer, even if
        // the device has several units.
        if (path.filename() == "size" && path.parent_path().parent_path().filename() == "block") {
            std::uint64_t sectors = 0;
            if (std::ifstream(path) >> sectors) {
                return sectors;
            }
        }
    }
    return std::nullopt;
}

// Needs the candidate's name and interface filled in already. What cannot be learnt leaves its
// field as it was and, for the capacity or a failed open, a reason in `unknown`; no such failure
// removes the device from the list.
void Describe(libusb_device *device, Candidate &candidate, bool askDevices)
{
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    libusb_device_handle *handle = nullptr;
    int opened = libusb_open(device, &handle);
    if (opened != LIBUSB_SUCCESS) {
        // Lack of permission gets its own text because the user can mend it; other codes are
        // passed on in libusb's terms.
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
        // Linux counts this size in 512-byte sectors whatever the device's own block size, so a
        // unit of 1000 blocks of 2048 bytes shows here as 4000 blocks of 512. The product is the
        // same.
        candidate.blockSize = 512;
    } else if (libusb_kernel_driver_active(handle, candidate.interface) == 1) {
        candidate.unknown = "capacity unknown: the system's driver holds it and names none";
    } else if (askDevices) {
        try {
            // The claim has to last through the probe, and its scope ends before libusb_close
            // below, while the handle is still valid.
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
    // Divides by 1024 until the value is below it or the units run out. 8000000000 bytes become
    // "7.5 GiB", 512 stay "512 bytes" without a decimal, and 2048 TiB are printed as they are.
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

namespace {

// Two digits with a leading zero and an h, so 6 becomes "06h".
std::string HexByte(std::uint8_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02Xh", value);
    return text;
}

std::string CommandSetName(std::uint8_t subclass)
{
    switch (subclass) {
    case 0x01: return "RBC";
    case 0x02: return "MMC-5 (ATAPI)";
    case 0x04: return "UFI";
    case 0x06: return "SCSI";
    case 0x07: return "LSD FS";
    case 0x08: return "IEEE 1667";
    default: return "unknown";
    }
}

std::string TransportName(std::uint8_t protocol)
{
    switch (protocol) {
    // Both codes are Control/Bulk/Interrupt, with and without the interrupt that reports
    // completion; the message does not tell them apart.
    case 0x00:
    case 0x01: return "CBI";
    case 0x50: return "Bulk-Only";
    case 0x62: return "UAS";
    default: return "an unknown transport";
    }
}

// The first mass-storage interface of a device that has no SCSI Bulk-Only one: what it speaks.
std::optional<std::string> UnusableMassStorage(libusb_device *device)
{
    // Looks at the class alone, so it would describe a usable interface too. WhyUnusable therefore
    // calls it only after MassStorageInterface has found none.
    return FirstSetting(device, [](const libusb_interface_descriptor &setting) {
        return setting.bInterfaceClass == kMassStorage
                   ? std::optional<std::string>(
                         MassStorageSpeaks(setting.bInterfaceSubClass, setting.bInterfaceProtocol))
                   : std::nullopt;
    });
}

// Why no candidate matches the choice when a device it names is mass storage of another kind.
std::optional<std::string> WhyUnusable(libusb_context *context, const DeviceChoice &choice)
{
    // Scans the bus afresh, because the candidate list leaves out the very devices this is about.
    // If libusb cannot list devices, the count is negative, the loop does not run and there is no
    // explanation.
    libusb_device **list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    std::optional<std::string> why;
    for (ssize_t i = 0; i < count && !why; ++i) {
        libusb_device_descriptor descriptor{};
        libusb_get_device_descriptor(list[i], &descriptor);
        DeviceName name{libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]),
                        descriptor.idVendor, descriptor.idProduct};
        // Passes over devices the choice does not name and those that could be used. Of the rest,
        // the first with a class 08 interface supplies the text, and one without any is ignored.
        if (!Matches(choice, name) || MassStorageInterface(list[i])) {
            continue;
        }
        if (auto speaks = UnusableMassStorage(list[i])) {
            why = "USB device " + name.Text() + " is plugged in and is mass storage, but it speaks " +
                  *speaks + ": bulkscsi drives SCSI commands over Bulk-Only only, so it cannot "
                  "use this device; choose a Bulk-Only one (--usb-list lists them)";
        }
    }
    if (list != nullptr) {
        // The 1 also drops the list's reference to each device, so no device pointer may be used
        // after this.
        libusb_free_device_list(list, 1);
    }
    return why;
}

}  // namespace

// Names just the part that does not fit. 06/62 gives "SCSI commands over UAS (protocol 62h), not
// over Bulk-Only (50h)"; 04/50 gives "UFI commands (subclass 04h), not SCSI (06h), over Bulk-Only
// (50h)"; 04/00 names both. The usable pair 06/50 must not be passed, since the first branch would
// deny that it is Bulk-Only.
std::string MassStorageSpeaks(std::uint8_t subclass, std::uint8_t protocol)
{
    std::string commands = CommandSetName(subclass) + " commands";
    std::string transport = TransportName(protocol) + " (protocol " + HexByte(protocol) + ")";
    if (subclass == kScsiCommandSet) {
        return commands + " over " + transport + ", not over Bulk-Only (50h)";
    }
    commands += " (subclass " + HexByte(subclass) + ")";
    if (protocol == kBulkOnly) {
        return commands + ", not SCSI (06h), over Bulk-Only (50h)";
    }
    return commands + " over " + transport + ", not SCSI (06h) over Bulk-Only (50h)";
}

std::string SpeedOf(int libusbSpeed)
{
    switch (libusbSpeed) {
    case LIBUSB_SPEED_LOW:
        return "low speed (1.5 Mbit/s)";
    case LIBUSB_SPEED_FULL:
        return "full speed (12 Mbit/s)";
    case LIBUSB_SPEED_HIGH:
        return "high speed (480 Mbit/s)";
    case LIBUSB_SPEED_SUPER:
        return "super speed (5 Gbit/s)";
    case LIBUSB_SPEED_SUPER_PLUS:
        return "super speed plus (10 Gbit/s)";
    default:
        return "speed unknown";
    }
}

std::string LinkText(const Candidate &candidate)
{
    // Binary-coded decimal: 0x0210 is 2.1.0, written 2.1.
    unsigned major = (candidate.usbVersion >> 12) * 10 + ((candidate.usbVersion >> 8) & 0xF);
    // Each four bits are one decimal digit. The last digit is dropped, so 0x0201 reads as 2.0 and
    // 0x0320 as 3.2.
    unsigned minor = (candidate.usbVersion >> 4) & 0xF;
    return candidate.speed + ", USB " + std::to_string(major) + "." + std::to_string(minor);
}

// Returns the devices in libusb's order. With askDevices false none is claimed or sent a command
// for its capacity, though each is still opened to read its strings.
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
        // Name and interface come before Describe, which uses them to find the sysfs entry and to
        // claim the interface.
        candidate.name = {libusb_get_bus_number(device), libusb_get_device_address(device),
                          descriptor.idVendor, descriptor.idProduct};
        candidate.interface = *interface;
        candidate.speed = SpeedOf(libusb_get_device_speed(device));
        candidate.usbVersion = descriptor.bcdUSB;
        Describe(device, candidate, askDevices);
        candidates.push_back(candidate);
    }
    if (list != nullptr) {
        // Candidates hold copies of what was read and no libusb pointer, so they stay valid after
        // the list and its devices are released.
        libusb_free_device_list(list, 1);
    }
    return candidates;
}

Candidate ChooseDevice(libusb_context *context, const DeviceChoice &choice)
{
    // Looks without asking devices for their capacity, so choosing one leaves the others'
    // interfaces alone.
    std::vector<Candidate> all = FindMassStorage(context, false);
    std::vector<Candidate> matching;
    std::copy_if(all.begin(), all.end(), std::back_inserter(matching),
                 [&](const Candidate &candidate) { return Matches(choice, candidate.name); });
    if (matching.size() == 1) {
        return matching.front();
    }
    if (matching.empty()) {
        // Tried before the two messages below, because "no device is plugged in" would mislead
        // someone whose device is there but speaks another transport or command set.
        if (auto why = WhyUnusable(context, choice)) {
            throw UsbError(*why);
        }
    }
    // Has to precede the next test: with no candidates at all nothing matches either, and that
    // message would announce a list with nothing in it.
    if (all.empty()) {
        throw UsbError("no USB mass-storage device is plugged in: plug in the one " + choice.Text() +
                       " names");
    }
    if (matching.empty()) {
        throw UsbError("no USB mass-storage device is " + choice.Text() +
                       "; the system has:\n" + ListText(all));
    }
    // Two sticks of the same model share vendor and product numbers, so such a choice can fit
    // both. Bus and address tell them apart, and the list shows only those that matched.
    throw UsbError(std::to_string(matching.size()) + " USB mass-storage devices are " +
                   choice.Text() + ": name one by BUS:ADDRESS:\n" + ListText(matching));
}

// One line per candidate, in which a missing part is left out and not marked. The empty list has a
// sentence of its own, so that the output is never blank.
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
        // A known size of zero is printed as well, since the test is for presence and not for
        // value. 15625000 blocks of 512 bytes read "7.5 GiB (15625000 blocks of 512 bytes)".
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
