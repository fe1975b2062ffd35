// The byte helpers: zero-fill, forward copy and the bounded case-insensitive compare.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "miniport/miniport.h"

namespace {

TEST(AtapiZeroMemory, ClearsExactlyCountBytesForEveryTailLength)
{
    for (ULONG count = 0; count <= 9; ++count) {
        SCOPED_TRACE("count " + std::to_string(count));
        std::array<UCHAR, 16> buffer;
        buffer.fill(0xAA);
        AtapiZeroMemory(buffer.data() + 1, count);  // unaligned on purpose
        EXPECT_EQ(buffer[0], 0xAA);
        for (ULONG i = 0; i < count; ++i) {
            EXPECT_EQ(buffer[1 + i], 0) << "byte " << i;
        }
        EXPECT_EQ(buffer[1 + count], 0xAA) << "the byte after the count is kept";
    }
}

TEST(AtapiCopyMemory, CopiesCountBytesAndNothingMore)
{
    const UCHAR source[] = {1, 2, 3, 4, 5, 6, 7};
    UCHAR target[8];
    std::memset(target, 0xEE, sizeof(target));
    AtapiCopyMemory(target, source, 5);
    EXPECT_EQ(0, std::memcmp(target, source, 5));
    EXPECT_EQ(target[5], 0xEE);

    std::memset(target, 0xEE, sizeof(target));
    AtapiCopyMemory(target, source, 0);
    EXPECT_EQ(target[0], 0xEE);
}

TEST(AtapiCopyMemory, CopiesFromTheFirstByteUpwards)
{
    // Overlapping forward: each byte is copied after the one before it was written.
    UCHAR bytes[] = {9, 0, 0, 0, 0};
    AtapiCopyMemory(bytes + 1, bytes, 4);
    for (UCHAR b : bytes) {
        EXPECT_EQ(b, 9);
    }
}

struct CompareCase {
    const char *first;
    const char *second;
    ULONG count;
    int sign;  // -1, 0 or 1
    LONG exact;  // the exact result when not 0x7FFFFFFF
};

class AtapiStringCmpCase : public ::testing::TestWithParam<CompareCase> {};

TEST_P(AtapiStringCmpCase, GivesTheFoldedDifference)
{
    const auto &c = GetParam();
    LONG result = AtapiStringCmp(c.first, c.second, c.count);
    if (c.exact != 0x7FFFFFFF) {
        EXPECT_EQ(result, c.exact);
    }
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, AtapiStringCmpCase,
    ::testing::Values(
        CompareCase{"SCSIDISK", "SCSIDISK", 8, 0, 0},
        CompareCase{"scsidisk", "SCSIDISK", 8, 0, 0},
        CompareCase{"ScSiDiSk", "sCsIdIsK", 8, 0, 0},
        CompareCase{"abc", "xyz", 0, 0, 0},                 // count 0 compares nothing
        CompareCase{"SCSIDISX", "SCSIDISK", 7, 0, 0},        // difference beyond the count
        CompareCase{"SCSIDISX", "SCSIDISK", 8, 1, 'x' - 'k'},  // folded bytes subtract
        CompareCase{"A", "b", 1, -1, 'a' - 'b'},
        CompareCase{"[", "{", 1, -1, '[' - '{'},             // 0x5B is no letter: not folded
        CompareCase{"@", "`", 1, -1, '@' - '`'},             // 0x40 is below 'A'
        CompareCase{"ab\0x", "ab\0y", 8, 0, 0},              // a matching NUL pair ends it
        CompareCase{"ab", "abc", 8, -1, -'c'},               // NUL against a letter differs
        CompareCase{"\xE9", "\xC9", 1, 1, 0xE9 - 0xC9}));  // bytes above 0x7F are unsigned

}  // namespace
