/*
 * HexDigits does the formatting and Hex only adds the prefix, which does not count towards the
 * digits.
 */
#include "scsitext/hex.h"

#include <cstdio>

namespace scsitext {

std::string HexDigits(std::uint64_t value, int digits, HexLetters letters)
{
    // A 64-bit value needs at most 16 digits, so there is room for the terminator.
    char text[24];
    auto number = static_cast<unsigned long long>(value);
    if (letters == HexLetters::Upper) {
        std::snprintf(text, sizeof text, "%0*llX", digits, number);
    } else {
        std::snprintf(text, sizeof text, "%0*llx", digits, number);
    }
    return text;
}

std::string Hex(std::uint64_t value, int digits, HexLetters letters)
{
    return "0x" + HexDigits(value, digits, letters);
}

}  // namespace scsitext
