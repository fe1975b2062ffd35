// The link timing model: the bulk-only transport's overhead per command plus the payload at
// the link's rate.
#include <gtest/gtest.h>

#include "companion/link_model.h"

namespace companion {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

TEST(LinkModel, CommandTimeIsOverheadPlusPayloadAtTheLinkRate)
{
    struct Case {
        LinkSpeed speed;
        std::uint64_t bytes;
        nanoseconds expected;
    };
    for (Case c : {Case{LinkSpeed::None, 0, nanoseconds(0)},
                   Case{LinkSpeed::None, 65536, nanoseconds(0)},
                   Case{LinkSpeed::FullSpeed, 0, microseconds(500)},
                   // 1.2 MB/s: 12 000 bytes take 10 ms.
                   Case{LinkSpeed::FullSpeed, 12000, microseconds(500 + 10000)},
                   Case{LinkSpeed::HighSpeed, 0, microseconds(200)},
                   // 53 MB/s: 53 000 bytes take 1 ms.
                   Case{LinkSpeed::HighSpeed, 53000, microseconds(200 + 1000)},
                   Case{LinkSpeed::HighSpeed, 1, microseconds(200) + nanoseconds(19)}}) {
        SCOPED_TRACE(testing::Message() << "speed " << int(c.speed) << ", " << c.bytes << " bytes");
        EXPECT_EQ(LinkModel(c.speed).CommandTime(c.bytes), c.expected);
    }
}

// What a real stick shows: a 64 KiB read takes tens of milliseconds at full speed and little
// more than a millisecond at high speed.
TEST(LinkModel, LargestTransferLooksLikeARealStick)
{
    auto fullSpeed = LinkModel(LinkSpeed::FullSpeed).CommandTime(65536);
    auto highSpeed = LinkModel(LinkSpeed::HighSpeed).CommandTime(65536);
    EXPECT_GT(fullSpeed, microseconds(50000));
    EXPECT_LT(fullSpeed, microseconds(60000));
    EXPECT_GT(highSpeed, microseconds(1200));
    EXPECT_LT(highSpeed, microseconds(1600));
}

}  // namespace
}  // namespace companion
