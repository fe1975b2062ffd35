// A stick the companion cannot drive soundly: its start is refused, and the stick's refusal says
// why in the companion's own words, before any pipe is opened on the bus model.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/companion/stick_fixture.h"

namespace bulkscsi::test {
namespace {

class RefusalTest : public StickTest {
protected:
    void SetUp() override {}
};

TEST_F(RefusalTest, BulkInWithoutAPacketSizeIsRefusedWithWhy)
{
    // The emulated stick's configuration: its own 9 bytes, the interface's 9, then bulk-in.
    link_.configurationChanges = {{22, 0}, {23, 0}};
    try {
        Plug();
        ADD_FAILURE() << "the stick started";
    } catch (const std::runtime_error &refusal) {
        const std::string text = refusal.what();
        EXPECT_NE(text.find("the start request returned 0xC00000BB"), std::string::npos) << text;
        EXPECT_NE(text.find("bulkusb: the device is not started: its interface has no bulk-in and bulk-out "
                            "endpoint with a usable packet size"),
                  std::string::npos)
            << text;
    }
    EXPECT_EQ(link_.bulkTransactions, 0u);
}

}  // namespace
}  // namespace bulkscsi::test
