// DbgPrint in the kernel model: a driver's debug output kept line by line for the session, with
// only %s and %% read from its format, so that no other conversion can reach past what the
// driver passed.
#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/model.h"
#include "tests/support/kernel_test.h"

namespace bulkscsi::test {
namespace {

using DebugOutputTest = KernelTest;

TEST_F(DebugOutputTest, LinesAreKeptAsTheyEnd)
{
    EXPECT_TRUE(standin::DebugOutput().empty());
    DbgPrint("driver: %s and %s\n", "one", "two");
    DbgPrint("half ");
    EXPECT_EQ(standin::DebugOutput(), (std::vector<std::string>{"driver: one and two"})) << "a line without its end waits";
    DbgPrint("a line\nand %s\n", "another");
    EXPECT_EQ(standin::DebugOutput(), (std::vector<std::string>{"driver: one and two", "half a line", "and another"}));
}

TEST_F(DebugOutputTest, OnlyStringsArePrintedEveryOtherConversionShowsAsWritten)
{
    DbgPrint("100%% %d %n %x %s %p\n", "read");
    DbgPrint("%s\n", static_cast<const char *>(nullptr));
    EXPECT_EQ(standin::DebugOutput(), (std::vector<std::string>{"100% %d %n %x read %p", "(null)"}));
}

TEST_F(DebugOutputTest, LongLineIsCutAtTheDebuggersBuffer)
{
    const std::string longer(2000, 'x');
    DbgPrint("%s\n", longer.c_str());
    ASSERT_EQ(standin::DebugOutput().size(), 1u);
    EXPECT_EQ(standin::DebugOutput()[0], std::string(512, 'x'));
}

TEST(DebugOutputSession, EachSessionStartsWithoutOutput)
{
    {
        standin::KernelSession session;
        DbgPrint("from the first session\n");
        EXPECT_EQ(standin::DebugOutput().size(), 1u);
    }
    standin::KernelSession session;
    EXPECT_TRUE(standin::DebugOutput().empty());
}

}  // namespace
}  // namespace bulkscsi::test
