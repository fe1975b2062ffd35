/*
 * Turns the trace of one request into a single line of text. FormatTrace has RequestLine pick the
 * wording by control code, then appends the duration. A command goes on to CommandLine, which
 * joins the unit, the command's name, its CDB bytes, the data length and the device status.
 * Nothing is kept between calls.
 */
#include "companion/request_trace.h"

#include <cstdio>

#include "contract/bulk_interface.h"
#include "standin/scsi.h"

namespace companion {
namespace {

std::string Hex(unsigned value, int digits)
{
    char text[16];
    // The digits argument is a minimum width, so a longer value is widened and never cut: 0x5 with
    // 2 digits gives 05, 0x123 gives 123.
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

std::string Milliseconds(Duration duration)
{
    char text[32];
    // Converted in floating point to keep the fraction: 1,234,567 ns prints as 1.235 ms.
    std::snprintf(text, sizeof text, "%.3f ms",
                  std::chrono::duration<double, std::milli>(duration).count());
    return text;
}

std::string CdbText(const RequestTrace &trace)
{
    std::string text = "[";
    // Bounded by the array as well as by cdbLength, so that an oversized length cannot read past
    // the stored bytes.
    for (std::size_t index = 0; index < trace.cdbLength && index < trace.cdb.size(); ++index) {
        text += (index == 0 ? "" : " ") + Hex(trace.cdb[index], 2);
    }
    return text + "]";
}

std::string CommandLine(const RequestTrace &trace)
{
    return "lun " + std::to_string(trace.lun) + " " + CommandName(trace.cdb[0]) + " " +
           CdbText(trace) + " " + std::to_string(trace.dataLength) + " bytes: 0x" +
           Hex(DeviceStatusOf(trace.condition), 2) + " " + std::string(NameOf(trace.condition));
}

std::string RequestLine(const RequestTrace &trace)
{
    switch (trace.ioControlCode) {
    case IOCTL_BULK_PROBE:
        // Any status of zero or above counts as accepted, as the contract has it for the probe.
        return std::string("probe: ") + (NT_SUCCESS(trace.result) ? "accepted" : "refused");
    case IOCTL_BULK_GET_LUN_COUNT:
        return "lun count: " + std::to_string(trace.lunCount);
    case IOCTL_BULK_SEND_COMMAND:
        return CommandLine(trace);
    default:
        return "control code 0x" + Hex(trace.ioControlCode, 6) + ": not supported";
    }
}

}  // namespace

std::string CommandName(std::uint8_t opcode)
{
    switch (opcode) {
    case SCSIOP_TEST_UNIT_READY:
        return "TEST UNIT READY";
    case SCSIOP_REQUEST_SENSE:
        return "REQUEST SENSE";
    case SCSIOP_INQUIRY:
        return "INQUIRY";
    case SCSIOP_MODE_SENSE:
        return "MODE SENSE(6)";
    case SCSIOP_START_STOP_UNIT:
        return "START STOP UNIT";
    case SCSIOP_MEDIUM_REMOVAL:
        return "PREVENT ALLOW MEDIUM REMOVAL";
    case SCSIOP_READ_CAPACITY:
        return "READ CAPACITY(10)";
    case SCSIOP_READ:
        return "READ(10)";
    case SCSIOP_WRITE:
        return "WRITE(10)";
    case SCSIOP_VERIFY:
        return "VERIFY(10)";
    case SCSIOP_READ_TOC:
        return "READ TOC";
    case SCSIOP_MODE_SENSE10:
        return "MODE SENSE(10)";
    default:
        return "opcode 0x" + Hex(opcode, 2);
    }
}

std::string FormatTrace(const RequestTrace &trace)
{
    return RequestLine(trace) + ", " + Milliseconds(trace.duration);
}

}  // namespace companion
