// The run's hold on a device's mass-storage interface: the system's own driver (usb-storage,
// uas) is detached from it for the run only, and attached again when the hold ends, however
// the run ends that lets the process clean up (Ctrl-C included).
// Runs on: the driving thread, which takes the hold as the device is opened and ends it as the
// device goes; no IRQL: outside the kernel model.
#pragma once

#include <string>

struct libusb_device_handle;

namespace realusb {

class InterfaceClaim {
public:
    // Throws UsbError naming the device (`name`) when the interface cannot be taken.
    InterfaceClaim(libusb_device_handle *handle, int interface, const std::string &name);
    ~InterfaceClaim();
    InterfaceClaim(const InterfaceClaim &) = delete;
    InterfaceClaim &operator=(const InterfaceClaim &) = delete;

private:
    libusb_device_handle *handle_;
    int interface_;
    bool detached_ = false;  // the system's driver had the interface before the run
};

// The message for a device the user may not open: the udev rule that lets them, or root.
std::string PermissionAdvice(const std::string &name, unsigned vendorId, unsigned productId);

}  // namespace realusb
