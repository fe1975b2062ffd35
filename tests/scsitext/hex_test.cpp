// Hexadecimal numbers in host messages: zero-filled to at least the field's width, never cut.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "scsitext/hex.h"

namespace scsitext {
namespace {

struct HexCase {
    std::uint64_t value;
    int digits;
    HexLetters letters;
    const char *digitsText;
};

TEST(Hex, ZeroFillsToTheWidthAndKeepsWiderValuesWhole)
{
    for (const HexCase &c : {
             HexCase{0x4, 2, HexLetters::Upper, "04"},
             HexCase{0xAB, 2, HexLetters::Upper, "AB"},
             HexCase{0x0, 1, HexLetters::Upper, "0"},
             HexCase{0x22000C, 6, HexLetters::Upper, "22000C"},
             HexCase{0xC0000001, 8, HexLetters::Upper, "C0000001"},
             HexCase{0x123, 2, HexLetters::Upper, "123"},
             HexCase{0x4f00, 1, HexLetters::Lower, "4f00"},
             HexCase{0xffffffffffffffff, 1, HexLetters::Lower, "ffffffffffffffff"},
             HexCase{0x1A, 4, HexLetters::Lower, "001a"},
         }) {
        SCOPED_TRACE(c.digitsText);
        EXPECT_EQ(HexDigits(c.value, c.digits, c.letters), c.digitsText);
        EXPECT_EQ(Hex(c.value, c.digits, c.letters), std::string("0x") + c.digitsText);
    }
}

TEST(Hex, WritesUpperCaseUnlessAskedOtherwise)
{
    EXPECT_EQ(Hex(0xbeef, 4), "0xBEEF");
    EXPECT_EQ(HexDigits(0x3a, 2), "3A");
}

}  // namespace
}  // namespace scsitext
