// Which outcomes of an SRB the class-driver model sends again, and after how long, as the
// system's disk class driver does: a busy adapter, a unit that is becoming ready and a unit
// attention are passing conditions; everything else is the command's final answer.
// Runs on: the class-driver model's thread (the driving thread), at PASSIVE_LEVEL, once an SRB is
// back.
#pragma once

#include <cstdint>
#include <optional>

#include "classdriver/sense.h"

namespace classdriver {

struct RetrySettings {
    unsigned busyRetries = 16;
    std::uint64_t busyDelayMicroseconds = 1000;
    // Unit attentions and "becoming ready" answers, together.
    unsigned conditionRetries = 8;
    std::uint64_t notReadyDelayMicroseconds = 100000;
};

// The retries one command has had so far.
struct Attempts {
    unsigned busy = 0;
    unsigned condition = 0;
};

// The delay before the next attempt, or nothing when the outcome is final (success included).
// Counts the retry it grants in attempts.
std::optional<std::uint64_t> RetryDelay(UCHAR srbStatus, UCHAR scsiStatus,
                                        const std::optional<SenseCode> &sense, Attempts &attempts,
                                        const RetrySettings &settings);

}  // namespace classdriver
