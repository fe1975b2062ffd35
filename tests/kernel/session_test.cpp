// The kernel session itself: one at a time.
#include <stdexcept>

#include "tests/support/kernel_test.h"

namespace bulkscsi::test {
namespace {

using SessionTest = KernelTest;

TEST_F(SessionTest, SecondSessionWhileOneIsActiveIsRefused)
{
    EXPECT_THROW(standin::KernelSession second, std::logic_error);
    session_.End();
    EXPECT_NO_THROW(standin::KernelSession after);
}

}  // namespace
}  // namespace bulkscsi::test
