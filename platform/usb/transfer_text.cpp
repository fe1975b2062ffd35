/*
 * Turns a transfer's two events into one trace line. What was asked (type, direction, endpoint,
 * request, size) is read from the submitted event, the bytes moved and the ending from the
 * completed one, so both must belong to the same transfer.
 */
#include "platform/usb/transfer_text.h"

#include <array>
#include <utility>

#include "scsitext/hex.h"

namespace standin::usb {
namespace {

constexpr std::array kStatusNames{
    std::pair{USBD_STATUS_SUCCESS, "success"},
    std::pair{USBD_STATUS_STALL_PID, "stall"},
    std::pair{USBD_STATUS_XACT_ERROR, "transaction error"},
    std::pair{USBD_STATUS_DEV_NOT_RESPONDING, "device not responding"},
    std::pair{USBD_STATUS_ENDPOINT_HALTED, "endpoint halted"},
    std::pair{USBD_STATUS_TIMEOUT, "timeout"},
    std::pair{USBD_STATUS_CANCELED, "cancelled"},
    std::pair{USBD_STATUS_DEVICE_GONE, "device gone"},
    std::pair{USBD_STATUS_INVALID_PARAMETER, "invalid parameter"},
    std::pair{USBD_STATUS_INVALID_PIPE_HANDLE, "invalid pipe handle"},
};

std::string RequestOf(const SetupPacket &setup)
{
    // Reading the device descriptor gives " request 0x06 value 0x0100 index 0x0000"; the leading
    // space joins it to the endpoint.
    return " request " + scsitext::Hex(setup.request, 2) + " value " + scsitext::Hex(setup.value, 4) + " index " +
           scsitext::Hex(setup.index, 4);
}

}  // namespace

std::string UsbdStatusName(USBD_STATUS status)
{
    for (const auto &[code, name] : kStatusNames) {
        if (code == status) {
            return name;
        }
    }
    // USBD_STATUS is signed, so without the cast an error code would sign-extend to sixteen
    // digits. USBD_STATUS_INVALID_URB_FUNCTION, not in the table, shows as 0x80000200.
    return "USBD status " + scsitext::Hex(static_cast<std::uint32_t>(status), 8);
}

std::string FormatTransfer(const TransferEvent &submitted, const TransferEvent &completed)
{
    // Every type but Control reads as bulk.
    std::string text = submitted.type == TransferType::Control ? "control" : "bulk";
    text += submitted.In() ? " in " : " out ";
    text += scsitext::Hex(submitted.endpoint, 2);
    if (submitted.setup) {
        text += RequestOf(*submitted.setup);
    }
    return text + ", " + std::to_string(completed.length) + " of " + std::to_string(submitted.length) +
           " bytes: " + UsbdStatusName(completed.status);
}

}  // namespace standin::usb
