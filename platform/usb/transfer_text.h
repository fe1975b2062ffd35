// Transfers as one line of text, for traces: "bulk in 0x81, 13 of 13 bytes: success".
// Runs on: any thread that traces a transfer; no IRQL: it only formats.
#pragma once

#include <string>
#include <string_view>

#include "platform/usb/transfer_event.h"

namespace standin::usb {

// "success", "stall", "transaction error", ...; the code in hexadecimal for any other.
std::string UsbdStatusName(USBD_STATUS status);
// A completed transfer: its type and direction, endpoint, what it moved of what it asked, and
// how it ended; a control transfer also names its request.
std::string FormatTransfer(const TransferEvent &submitted, const TransferEvent &completed);

}  // namespace standin::usb
