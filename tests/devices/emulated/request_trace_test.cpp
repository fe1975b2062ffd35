// The trace line of each companion request.
#include <gtest/gtest.h>

#include "devices/emulated/request_trace.h"
#include "contract/bulk_interface.h"

namespace device {
namespace {

using std::chrono::microseconds;

TEST(RequestTrace, OneReadableLinePerRequest)
{
    RequestTrace probe;
    probe.ioControlCode = IOCTL_BULK_PROBE;
    probe.duration = microseconds(200);

    // A copy of the probe in which only the result differs, so the two expected lines may differ
    // only in the word for the outcome and share the 0.200 ms.
    RequestTrace refused = probe;
    refused.result = STATUS_DEVICE_NOT_CONNECTED;

    RequestTrace count;
    count.ioControlCode = IOCTL_BULK_GET_LUN_COUNT;
    count.lunCount = 2;

    RequestTrace read;
    read.ioControlCode = IOCTL_BULK_SEND_COMMAND;
    read.lun = 1;
    read.cdbLength = 10;
    // Eleven bytes are set but cdbLength is 10: the expected line ends at 08 00, so a trailing FF
    // would show that the trace prints past the CDB's length.
    read.cdb = {0x28, 0, 0, 0, 0, 0x64, 0, 0, 0x08, 0, 0xFF};
    read.dataLength = 4096;
    read.duration = microseconds(277);

    RequestTrace failed;
    failed.ioControlCode = IOCTL_BULK_SEND_COMMAND;
    failed.cdbLength = 12;
    // Only the opcode is given; the other eleven of the twelve bytes print as 00. With no command
    // name expected for it, the line shows the bare opcode.
    failed.cdb = {0xA0};
    failed.condition = Condition::InvalidOpcode;

    RequestTrace unknown;
    unknown.ioControlCode = 0x220024;

    struct Case {
        RequestTrace trace;
        std::string line;
    };
    for (const Case &c :
         {Case{probe, "probe: accepted, 0.200 ms"}, Case{refused, "probe: refused, 0.200 ms"},
          Case{count, "lun count: 2, 0.000 ms"},
          Case{read, "lun 1 READ(10) [28 00 00 00 00 64 00 00 08 00] 4096 bytes: 0x00 good, "
                     "0.277 ms"},
          Case{failed, "lun 0 opcode 0xA0 [A0 00 00 00 00 00 00 00 00 00 00 00] 0 bytes: 0x80 "
                       "invalid command operation code (sense 05/20/00), 0.000 ms"},
          Case{unknown, "control code 0x220024: not supported, 0.000 ms"}}) {
        EXPECT_EQ(FormatTrace(c.trace), c.line);
    }
}

}  // namespace
}  // namespace device
