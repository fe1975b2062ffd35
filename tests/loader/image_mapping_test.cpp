// A loaded image's pages live exactly as long as the image: destroyed, nothing of it stays
// mapped, and handing a mapping on never unmaps it twice or leaks it.
#include "platform/loader/driver_image.h"
#include "platform/loader/image_mapping.h"
#include "tests/loader/fake_routines.h"
#include "tests/loader/process_pages.h"
#include "tests/loader/test_image.h"

#include <gtest/gtest.h>

#include <optional>

namespace loadertest {
namespace {

// Three pages stay well under the 64 that IsMapped can check in one call.
constexpr size_t kBytes = 3 * standin::ImageMapping::kPageSize;

TEST(ImageMapping, ADestroyedImageLeavesNoPagesBehind)
{
    FakeRoutines routines;
    auto image = standin::DriverImage::Load(BuildImage(ExampleParts()).file, "test.sys",
                                            routines.Resolver());
    // Base and size are copied out first, because reset() destroys the object that would answer
    // for them.
    const uintptr_t base = image->Base();
    const size_t size = image->Size();
    ASSERT_TRUE(IsMapped(base, size));
    image.reset();
    EXPECT_FALSE(IsMapped(base, size));
}

TEST(ImageMapping, LiesBelow4GiB)
{
    const standin::ImageMapping mapping(kBytes);
    // The sum is taken in 64 bits, since on a 32-bit host a mapping that ends exactly at 4 GiB
    // would wrap to 0. The end is exclusive, so equality passes.
    EXPECT_LE(uint64_t{mapping.Base()} + mapping.Size(), uint64_t{1} << 32);
}

TEST(ImageMapping, MovingHandsThePagesOnOnce)
{
    // The optional lets the test destroy the moved-from mapping at a chosen moment, while second
    // still owns the pages.
    std::optional<standin::ImageMapping> first(std::in_place, kBytes);
    const uintptr_t base = first->Base();
    {
        const standin::ImageMapping second(std::move(*first));
        first.reset();
        EXPECT_TRUE(IsMapped(base, kBytes)) << "the moved-from mapping unmapped the pages";
    }
    EXPECT_FALSE(IsMapped(base, kBytes));
}

TEST(ImageMapping, MoveAssignmentReleasesWhatItReplaces)
{
    standin::ImageMapping kept(kBytes);
    standin::ImageMapping replaced(kBytes);
    const uintptr_t keptBase = kept.Base();
    const uintptr_t replacedBase = replaced.Base();
    // The target already owns pages, so the assignment must unmap those before or after taking
    // over kept's.
    replaced = std::move(kept);
    EXPECT_EQ(replaced.Base(), keptBase);
    EXPECT_TRUE(IsMapped(keptBase, kBytes));
    EXPECT_FALSE(IsMapped(replacedBase, kBytes));
}

}  // namespace
}  // namespace loadertest
