/*
 * Takes a USB interface away from the kernel driver for as long as an object lives, and gives it
 * back afterwards. The constructor detaches, then claims; the destructor undoes both in reverse.
 * The handle is borrowed, so it must stay open until the destructor has run.
 */
#include "devices/real/interface_claim.h"

#include <libusb.h>

#include <cstdio>

#include "devices/real/usb_session.h"

namespace realusb {
namespace {

[[noreturn]] void Refuse(const std::string &name, const char *step, int status)
{
    throw UsbError("cannot take the mass-storage interface of USB device " + name + ": " + step +
                   " failed with " + ErrorText(status) +
                   (status == LIBUSB_ERROR_BUSY
                        ? "; another program holds it: end that program first"
                        : "; run as root, or unplug and replug the device"));
}

}  // namespace

InterfaceClaim::InterfaceClaim(libusb_device_handle *handle, int interface, const std::string &name)
    : handle_(handle), interface_(interface)
{
    int active = libusb_kernel_driver_active(handle_, interface_);
    // Only 1 means a driver is bound. Zero or an error code goes straight on to the claim, which
    // then decides.
    if (active == 1) {
        int status = libusb_detach_kernel_driver(handle_, interface_);
        if (status != LIBUSB_SUCCESS) {
            Refuse(name, "detaching the system's driver", status);
        }
        detached_ = true;
    }
    int status = libusb_claim_interface(handle_, interface_);
    if (status != LIBUSB_SUCCESS) {
        // The destructor does not run for an object whose constructor throws, so the driver has to
        // be given back here, before Refuse throws.
        if (detached_) {
            libusb_attach_kernel_driver(handle_, interface_);
        }
        Refuse(name, "claiming the interface", status);
    }
}

InterfaceClaim::~InterfaceClaim()
{
    // Release comes first, since the kernel driver cannot bind while the interface is still
    // claimed. An interface that had no driver at the start is left without one.
    libusb_release_interface(handle_, interface_);
    if (detached_) {
        libusb_attach_kernel_driver(handle_, interface_);
    }
}

std::string PermissionAdvice(const std::string &name, unsigned vendorId, unsigned productId)
{
    char rule[160];
    // The ids are padded to four lower-case hex digits because udev compares these attributes as
    // text: 0x951 must read 0951.
    std::snprintf(rule, sizeof rule,
                  "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\", "
                  "MODE=\"0660\", TAG+=\"uaccess\"",
                  vendorId, productId);
    return "no permission to open USB device " + name +
           ": run as root, or give your user access with a udev rule: put the line\n    " + rule +
           "\ninto /etc/udev/rules.d/70-bulkscsi.rules, run 'udevadm control --reload' as root "
           "and plug the device in again";
}

}  // namespace realusb
