// The quantities a user types on the command line, besides the sizes that CLI11 reads: durations
// ("1.5s") and block ranges ("1000-1015", "1000+16"). Each parser gives nothing for text it does
// not take whole.
// Runs on: the thread that reads the options; no IRQL: outside the kernel model.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "devices/emulated/usb_disk.h"

namespace sim {

// A decimal number with a unit: us, ms, s or min; a bare number is seconds.
std::optional<std::chrono::microseconds> ParseDuration(std::string_view text);
// FIRST-LAST (inclusive), FIRST+COUNT, or a single block.
std::optional<device::BlockRange> ParseBlockRange(std::string_view text);

// "64.0 MiB", "512 bytes"
std::string FormatBytes(std::uint64_t bytes);
// "2.5 s", "300 ms"
std::string FormatDuration(std::chrono::microseconds duration);

}  // namespace sim
