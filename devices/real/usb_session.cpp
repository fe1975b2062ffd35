/*
 * Ties a libusb context to an object's lifetime and puts libusb's status codes into words.
 */
#include "devices/real/usb_session.h"

#include <libusb.h>

namespace realusb {

UsbSession::UsbSession()
{
    int status = libusb_init(&context_);
    if (status != LIBUSB_SUCCESS) {
        // After a throw here the destructor never runs, so libusb_exit sees only a started
        // context.
        throw UsbError("cannot reach the system's USB devices: libusb_init failed with " +
                       ErrorText(status) + "; is usbfs there (/dev/bus/usb)?");
    }
}

UsbSession::~UsbSession() { libusb_exit(context_); }

std::string ErrorText(int code)
{
    return std::string(libusb_error_name(code)) + " (" + libusb_strerror(code) + ")";
}

}  // namespace realusb
