// The byte helpers: zero-fill, forward copy and the bounded case-insensitive compare.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <utility>
#include <string>

#include "adapter/miniport/miniport.h"

namespace {

// Word-aligned starts take whole-word stores, others byte stores: both clear exactly the count.
TEST(AtapiZeroMemory, ClearsExactlyCountBytesForEveryTailLengthAndAlignment)
{
    for (ULONG start : {4u, 1u, 2u}) {
        for (ULONG count = 0; count <= 13; ++count) {
            SCOPED_TRACE("start " + std::to_string(start) + ", count " + std::to_string(count));
            alignas(4) std::array<UCHAR, 24> buffer;
            buffer.fill(0xAA);
            AtapiZeroMemory(buffer.data() + start, count);
            EXPECT_EQ(buffer[start - 1], 0xAA);
            for (ULONG i = 0; i < count; ++i) {
                EXPECT_EQ(buffer[start + i], 0) << "byte " << i;
            }
            EXPECT_EQ(buffer[start + count], 0xAA) << "the byte after the count is kept";
        }
    }
}

// Both word-aligned, one not, neither: every count copies exactly its bytes.
TEST(AtapiCopyMemory, CopiesCountBytesAndNothingMoreForEveryAlignment)
{
    for (auto [to, from] : {std::pair{4u, 8u}, std::pair{6u, 8u}, std::pair{5u, 9u}}) {
        for (ULONG count = 0; count <= 13; ++count) {
            SCOPED_TRACE("to " + std::to_string(to) + ", from " + std::to_string(from) +
                         ", count " + std::to_string(count));
            alignas(4) std::array<UCHAR, 24> source;
            alignas(4) std::array<UCHAR, 24> target;
            std::iota(source.begin(), source.end(), static_cast<UCHAR>(1));
            target.fill(0xEE);
            AtapiCopyMemory(target.data() + to, source.data() + from, count);
            EXPECT_EQ(0, std::memcmp(target.data() + to, source.data() + from, count));
            EXPECT_EQ(target[to - 1], 0xEE);
            EXPECT_EQ(target[to + count], 0xEE) << "the byte after the count is kept";
        }
    }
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

// Word by word where both are aligned, yet as if byte by byte upwards: a copy one word ahead of
// its source repeats the first word, and one a word behind moves the bytes down.
TEST(AtapiCopyMemory, OverlappingWordAlignedRangesCopyAsByteByByteUpwards)
{
    for (int distance : {4, -4, 8}) {
        SCOPED_TRACE("distance " + std::to_string(distance));
        alignas(4) std::array<UCHAR, 32> words;
        std::iota(words.begin(), words.end(), static_cast<UCHAR>(1));
        std::array<UCHAR, 32> expected = words;
        UCHAR *from = words.data() + 8;
        UCHAR *byByte = expected.data() + 8;
        for (int i = 0; i < 15; ++i) {
            byByte[distance + i] = byByte[i];
        }
        AtapiCopyMemory(from + distance, from, 15);
        EXPECT_EQ(words, expected);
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
