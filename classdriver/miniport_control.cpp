/*
 * Lays a filled-in control header over the start of a zeroed buffer, so the answer area behind it
 * goes out as zeros.
 */
#include "classdriver/miniport_control.h"

#include <cstring>

namespace classdriver {

std::vector<std::uint8_t> IdentifyControlRequest(ULONG timeoutSeconds)
{
    std::vector<std::uint8_t> request(kIdentifyRequestBytes, 0);
    SRB_IO_CONTROL header{};
    header.HeaderLength = sizeof header;
    std::memcpy(header.Signature, "SCSIDISK", sizeof header.Signature);
    header.Timeout = timeoutSeconds;
    header.ControlCode = IOCTL_SCSI_MINIPORT_IDENTIFY;
    // Counts only what follows the header: 556 - 28 = 528 bytes.
    header.Length = kIdentifyRequestBytes - sizeof header;
    std::memcpy(request.data(), &header, sizeof header);
    return request;
}

}  // namespace classdriver
