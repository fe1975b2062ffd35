// The quantities the report writes: durations in the unit that keeps them short, and never in
// a number's exponent form.
#include <gtest/gtest.h>

#include "world/quantities.h"

namespace bulkscsi::test {
namespace {

TEST(Quantities, ADurationIsWrittenInPlainDigits)
{
    struct Case {
        std::int64_t microseconds;
        const char *text;
    };
    const Case cases[] = {
        {0, "0 us"},           {999, "999 us"},       {1'000, "1 ms"},
        {32'000, "32 ms"},     {2'500'000, "2.5 s"},  {15'500'000, "15.5 s"},
        {999'000'000, "999 s"}, {1'520'000'000, "1520 s"}, {86'400'000'000, "86400 s"},
    };
    for (const Case &test : cases) {
        EXPECT_EQ(sim::FormatDuration(std::chrono::microseconds(test.microseconds)), test.text)
            << test.microseconds << " us";
    }
}

}  // namespace
}  // namespace bulkscsi::test
