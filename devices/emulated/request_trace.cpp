/*
 * Turns one finished request into a line of text. FormatTrace lets the control code pick the
 * wording and appends the duration; only a bulk command goes on to CommandLine, which adds the CDB
 * bytes, the status and, for a failure, the sense. Nothing is stored, and the condition alone
 * yields the status, name and sense codes.
 */
#include "devices/emulated/request_trace.h"

#include <cstdio>

#include "contract/bulk_interface.h"
#include "scsitext/hex.h"
#include "scsitext/operation_name.h"

namespace device {
namespace {

std::string Milliseconds(Duration duration)
{
    char text[32];
    // Three decimals resolve microseconds: 277 microseconds print as "0.277 ms".
    std::snprintf(text, sizeof text, "%.3f ms",
                  std::chrono::duration<double, std::milli>(duration).count());
    return text;
}

std::string CdbText(const RequestTrace &trace)
{
    std::string text = "[";
    // Bounded by the array as well as by cdbLength, since the recorded length can exceed the 16
    // bytes kept.
    for (std::size_t index = 0; index < trace.cdbLength && index < trace.cdb.size(); ++index) {
        text += (index == 0 ? "" : " ") + scsitext::HexDigits(trace.cdb[index], 2);
    }
    return text + "]";
}

// Sense key, ASC and ASCQ: "03/11/00".
std::string SenseCodes(Condition condition)
{
    SenseCode sense = SenseOf(condition);
    return scsitext::HexDigits(sense.key, 2) + "/" + scsitext::HexDigits(sense.asc, 2) + "/" +
           scsitext::HexDigits(sense.ascq, 2);
}

std::string CommandLine(const RequestTrace &trace)
{
    std::string line = "lun " + std::to_string(trace.lun) + " " +
                       scsitext::OperationName(trace.cdb[0]) + " " + CdbText(trace) + " " +
                       std::to_string(trace.dataLength) + " bytes: " +
                       scsitext::Hex(DeviceStatusOf(trace.condition), 2) + " " +
                       std::string(NameOf(trace.condition));
    // A good command shows no sense. The LBA appears whenever the trace carries one, even if it is
    // block 0.
    if (trace.condition != Condition::Good) {
        line += " (sense " + SenseCodes(trace.condition) +
                (trace.information ? ", LBA " + std::to_string(*trace.information) : "") + ")";
    }
    return line;
}

std::string RequestLine(const RequestTrace &trace)
{
    switch (trace.ioControlCode) {
    case IOCTL_BULK_PROBE:
        return std::string("probe: ") + (NT_SUCCESS(trace.result) ? "accepted" : "refused");
    case IOCTL_BULK_GET_LUN_COUNT:
        return "lun count: " + std::to_string(trace.lunCount);
    case IOCTL_BULK_SEND_COMMAND:
        return CommandLine(trace);
    default:
        return "control code " + scsitext::Hex(trace.ioControlCode, 6) + ": not supported";
    }
}

}  // namespace

std::string DescribeCondition(const RequestTrace &trace)
{
    // Unlike CommandLine, this gives the sense codes for Good too.
    return std::string(NameOf(trace.condition)) + " " + SenseCodes(trace.condition);
}

std::string FormatTrace(const RequestTrace &trace)
{
    return RequestLine(trace) + ", " + Milliseconds(trace.duration);
}

}  // namespace device
