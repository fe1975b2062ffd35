/*
 * Turns option text into durations and block ranges, and byte counts and durations into short text
 * for people. The parsers split off a leading number, judge what follows it, and return nothing
 * for leftovers or refused values instead of throwing. The functions share no changing state, so
 * calls need no order.
 */
#include "world/quantities.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace sim {
namespace {

std::string Lower(std::string_view text)
{
    std::string lower(text);
    for (char &c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

// The leading run of digits as a number, and what follows it.
std::optional<std::pair<std::uint64_t, std::string_view>> LeadingNumber(std::string_view text)
{
    // For an unsigned type from_chars takes no blank or sign, and a number beyond 64 bits is an
    // error, so each of these gives nothing.
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) {
        return std::nullopt;
    }
    return std::make_pair(value, text.substr(static_cast<std::size_t>(end - text.data())));
}

std::optional<double> MicrosecondsPer(std::string_view unit)
{
    std::string lower = Lower(unit);
    if (lower == "us") return 1.0;
    if (lower == "ms") return 1e3;
    if (lower == "s" || lower.empty()) return 1e6;
    if (lower == "min") return 60e6;
    return std::nullopt;
}

}  // namespace

std::optional<std::chrono::microseconds> ParseDuration(std::string_view text)
{
    // Cuts at the first character that is no digit or point: "1.5s" gives 1.5 and "s", so 1500000
    // us. "1e3" gives the unit "e3" and is refused; "1.2.3" is refused because from_chars stops at
    // the second point.
    std::size_t unitAt = text.find_first_not_of("0123456789.");
    std::string_view number = text.substr(0, unitAt);
    std::string_view unit = unitAt == std::string_view::npos ? "" : text.substr(unitAt);
    auto scale = MicrosecondsPer(unit);
    double value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (!scale || number.empty() || error != std::errc() || end != number.data() + number.size()) {
        return std::nullopt;
    }
    double microseconds = value * *scale;
    // The limit of 1e15 us, about 31 years, keeps the rounded value well inside 64 bits.
    if (!std::isfinite(microseconds) || microseconds > 1e15) {
        return std::nullopt;
    }
    return std::chrono::microseconds(static_cast<std::int64_t>(std::llround(microseconds)));
}

std::optional<device::BlockRange> ParseBlockRange(std::string_view text)
{
    auto first = LeadingNumber(text);
    if (!first) {
        return std::nullopt;
    }
    std::string_view rest = first->second;
    if (rest.empty()) {
        return device::BlockRange{first->first, 1};
    }
    auto second = LeadingNumber(rest.substr(1));
    if (!second || !second->second.empty()) {
        return std::nullopt;
    }
    // A range must end inside the block numbers: its end is first + count, which may not wrap.
    std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - first->first;
    if (rest[0] == '+' && second->first > 0 && second->first <= room) {
        return device::BlockRange{first->first, second->first};
    }
    // "1000-1015" gives 1015 - 1000 + 1 = 16 blocks. The last test is strict because the count is
    // one more than the difference; a last block below the first is refused before the subtraction
    // can wrap.
    if (rest[0] == '-' && second->first >= first->first && second->first - first->first < room) {
        return device::BlockRange{first->first, second->first - first->first + 1};
    }
    return std::nullopt;
}

std::string FormatBytes(std::uint64_t bytes)
{
    static const std::array<const char *, 4> kUnits{"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " bytes";
    }
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // 67108864 bytes become 65536 KiB, then 64 MiB. The walk stops at the last unit, so 2048 TiB
    // stays as it is.
    for (value /= 1024; value >= 1024 && unit + 1 < kUnits.size(); value /= 1024) {
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string FormatDuration(std::chrono::microseconds duration)
{
    char text[32];
    auto microseconds = static_cast<double>(duration.count());
    if (microseconds < 1e3) {
        std::snprintf(text, sizeof text, "%.0f us", microseconds);
    } else if (microseconds < 1e6) {
        // %.3g drops trailing zeros: 300000 us gives "300 ms".
        std::snprintf(text, sizeof text, "%.3g ms", microseconds / 1e3);
    } else if (microseconds < 1e9) {
        std::snprintf(text, sizeof text, "%.3g s", microseconds / 1e6);
    } else {
        // Three significant digits would take the exponent form: 1.52e+03.
        std::snprintf(text, sizeof text, "%.0f s", microseconds / 1e6);
    }
    return text;
}

}  // namespace sim
