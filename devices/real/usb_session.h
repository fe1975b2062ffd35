// The host system's USB stack as libusb reaches it: one context for a run, and the errors of
// the way, each naming what went wrong and what to do about it.
// Runs on: the driving thread makes and ends it; the device's transfers use it from the threads
// that submit them. No IRQL: outside the kernel model.
#pragma once

#include <stdexcept>
#include <string>

struct libusb_context;

namespace realusb {

// A real device that cannot be found, opened or claimed; the message says what to do.
class UsbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class UsbSession {
public:
    // Throws UsbError when libusb cannot start (no usbfs, for instance).
    UsbSession();
    ~UsbSession();
    UsbSession(const UsbSession &) = delete;
    UsbSession &operator=(const UsbSession &) = delete;

    libusb_context *Context() const { return context_; }

private:
    libusb_context *context_ = nullptr;
};

// "LIBUSB_ERROR_ACCESS (Access denied (insufficient permissions))"
std::string ErrorText(int code);

}  // namespace realusb
