// The forms --size takes, what each means in bytes, and the message for text that is no size.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "simulator/exit_status.h"
#include "simulator/options.h"

namespace sim {
namespace {

ParsedOptions ParseSize(const std::string &size)
{
    // An empty size still fills a third argument, so the "" case tests an empty value, not a
    // missing one.
    std::vector<const char *> argv{"bulkscsi-sim", "--size", size.c_str()};
    return ParseOptions(static_cast<int>(argv.size()), argv.data());
}

// Each unit is the one before shifted left by 10 bits, or times 1024. They are 64-bit because the
// largest accepted size, 2 * kTiB, is 2199023255552 and would not fit in 32 bits.
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = kKiB << 10;
constexpr std::uint64_t kGiB = kMiB << 10;
constexpr std::uint64_t kTiB = kGiB << 10;

struct Accepted {
    const char *text;
    std::uint64_t bytes;
};

class AcceptedSizes : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedSizes, AreBytesInPowersOf1024)
{
    ParsedOptions parsed = ParseSize(GetParam().text);
    // Stops the test here on a refusal, as the next line dereferences the optional.
    ASSERT_TRUE(parsed.options.has_value()) << parsed.message;
    EXPECT_EQ(parsed.options->unitBytes, GetParam().bytes);
}

// The ends of the range are both here: 512 is a single block and 2T is the largest size taken.
// Read as octal, 010M would be 8 MiB and 000512 would be 330, so either would fail the comparison.
INSTANTIATE_TEST_SUITE_P(
    Texts, AcceptedSizes,
    ::testing::Values(Accepted{"512", 512}, Accepted{"64K", 64 * kKiB},
                      Accepted{"64kib", 64 * kKiB}, Accepted{"64KB", 64 * kKiB},
                      Accepted{"64M", 64 * kMiB}, Accepted{"8m", 8 * kMiB},
                      Accepted{"64MiB", 64 * kMiB}, Accepted{"1G", kGiB},
                      Accepted{"1gb", kGiB}, Accepted{"2T", 2 * kTiB}, Accepted{"1TiB", kTiB},
                      Accepted{"1tb", kTiB}, Accepted{"1024b", kKiB},
                      // Decimal, however many zeros lead: not octal.
                      Accepted{"010M", 10 * kMiB}, Accepted{"000512", 512}));

TEST(AcceptedSizes, SixtyFourMebibytesWhenNoneIsGiven)
{
    std::vector<const char *> argv{"bulkscsi-sim"};
    ParsedOptions parsed = ParseOptions(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(parsed.options.has_value()) << parsed.message;
    EXPECT_EQ(parsed.options->unitBytes, 64 * kMiB);
}

struct Refused {
    const char *text;
    const char *message;  // a part of what the simulator says
};

class RefusedSizes : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedSizes, AreBadArgumentsThatNameTheText)
{
    ParsedOptions parsed = ParseSize(GetParam().text);
    EXPECT_FALSE(parsed.options.has_value());
    EXPECT_EQ(parsed.exitStatus, kExitBadArguments);
    // A substring search, so a row needs to hold just the part of the message that matters to it.
    EXPECT_NE(parsed.message.find(GetParam().message), std::string::npos) << parsed.message;
}

// The rows up to 17179869184T are not readable as a size; the last three are, but break the block
// rule. 18446744073709551616 is 2^64, one more than 64 bits hold. In 17179869184T the digits fit,
// but 2^34 * 2^40 is 2^74, which would wrap to 0 if the multiplication went unchecked. The 3T row
// expects the message to give the size in bytes, not the text typed.
INSTANTIATE_TEST_SUITE_P(
    Texts, RefusedSizes,
    ::testing::Values(
        Refused{"big", "--size: 'big' is no size (e.g. 64M, 1G)"},
        Refused{"", "'' is no size"}, Refused{"M", "'M' is no size"},
        Refused{"64Q", "'64Q' is no size"}, Refused{"1.5M", "'1.5M' is no size"},
        Refused{"-1", "'-1' is no size"}, Refused{"+64M", "'+64M' is no size"},
        Refused{"0x40M", "'0x40M' is no size"}, Refused{"64 M", "'64 M' is no size"},
        Refused{"18446744073709551616", "'18446744073709551616' is no size"},
        Refused{"17179869184T", "'17179869184T' is no size"},
        Refused{"0", "--size 0 is no whole number of 512-byte blocks"},
        Refused{"1000", "--size 1000 is no whole number of 512-byte blocks"},
        Refused{"3T", "--size 3298534883328 is no whole number of 512-byte blocks between one "
                      "block and 2 TiB"}));

}  // namespace
}  // namespace sim
