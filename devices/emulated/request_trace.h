// One line per request the companion answers, for the simulator's trace: what was asked, what
// the device answered and how long the link took.
// Runs on: the transport's observer is called on the thread that submits the status stage's
// transfer to the bus, at its IRQL.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "devices/emulated/conditions.h"
#include "devices/emulated/time.h"

namespace device {

struct RequestTrace {
    std::uint32_t ioControlCode = 0;
    std::int32_t result = 0;  // the request's final NTSTATUS
    Duration duration{0};
    // IOCTL_BULK_GET_LUN_COUNT: what the companion reported.
    std::uint8_t lunCount = 0;
    // IOCTL_BULK_SEND_COMMAND: the command record as read, and the outcome written back.
    std::uint8_t lun = 0;
    std::uint8_t cdbLength = 0;
    std::array<std::uint8_t, 16> cdb{};
    std::uint32_t dataLength = 0;
    Condition condition = Condition::Good;
    std::optional<std::uint32_t> information;  // the failing LBA of a medium error
};

// E.g. "lun 0 READ(10) [28 00 00 00 00 64 00 00 08 00] 4096 bytes: 0x00 good, 0.277 ms". A
// failed command also names the device's sense, as REQUEST SENSE would give it: "0x01
// unrecovered read error (sense 03/11/00, LBA 100)".
std::string FormatTrace(const RequestTrace &trace);
// The condition of a command with its sense: "unrecovered read error 03/11/00".
std::string DescribeCondition(const RequestTrace &trace);

}  // namespace device
