// How a user names a real device: VID:PID in hexadecimal or BUS:ADDRESS in decimal, and which
// devices each names.
#include <gtest/gtest.h>

#include "devices/real/device_choice.h"

namespace bulkscsi::test {
namespace {

using realusb::DeviceChoice;
using realusb::DeviceName;

// The last three fields have defaults so that a rejected text needs no expected values; they are
// compared only when valid is true.
struct ChoiceCase {
    const char *text;
    bool valid;
    DeviceChoice::By by = DeviceChoice::By::Ids;
    std::uint16_t first = 0;
    std::uint16_t second = 0;
};

ChoiceCase Invalid(const char *text) { return {text, false}; }

class ParsedChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ParsedChoice, IsReadAsTheUserMeantIt)
{
    const ChoiceCase &c = GetParam();
    std::optional<DeviceChoice> choice = realusb::ParseDeviceChoice(c.text);
    // ASSERT, not EXPECT: a mismatch ends the test here, so the dereferences below run only on a
    // choice that holds a value.
    ASSERT_EQ(choice.has_value(), c.valid) << c.text;
    if (!c.valid) {
        return;
    }
    EXPECT_EQ(choice->by, c.by) << c.text;
    EXPECT_EQ(choice->first, c.first) << c.text;
    EXPECT_EQ(choice->second, c.second) << c.text;
}

// The rejected places sit just outside the limits: address 0 and 128 around the accepted 127, bus
// 0 and 256. "0951:16666" has a digit too many for an id, and "1:5 " shows that trailing
// characters are not ignored.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParsedChoice,
    ::testing::Values(ChoiceCase{"0951:1666", true, DeviceChoice::By::Ids, 0x0951, 0x1666},
                      ChoiceCase{"46F4:0001", true, DeviceChoice::By::Ids, 0x46F4, 0x0001},
                      ChoiceCase{"1:5", true, DeviceChoice::By::Place, 1, 5},
                      ChoiceCase{"003:127", true, DeviceChoice::By::Place, 3, 127},
                      // Four digits on both sides are ids, even when they are decimal digits.
                      ChoiceCase{"0001:0002", true, DeviceChoice::By::Ids, 1, 2},
                      Invalid("1:0"), Invalid("0:1"), Invalid("1:128"),
                      Invalid("256:1"), Invalid("ab:5"), Invalid("0951-1666"),
                      Invalid("0951:16666"), Invalid(""), Invalid("1:5 ")));

TEST(DeviceChoice, NamesTheDevicesItMatchesAndNoOthers)
{
    DeviceName stick{1, 5, 0x0951, 0x1666};
    EXPECT_TRUE(Matches(*realusb::ParseDeviceChoice("0951:1666"), stick));
    EXPECT_TRUE(Matches(*realusb::ParseDeviceChoice("1:5"), stick));
    // Each name that must not match differs from the stick in one number only: the product, the
    // address, then the bus. A comparison that skipped that number would fail here.
    EXPECT_FALSE(Matches(*realusb::ParseDeviceChoice("0951:1667"), stick));
    EXPECT_FALSE(Matches(*realusb::ParseDeviceChoice("1:6"), stick));
    EXPECT_FALSE(Matches(*realusb::ParseDeviceChoice("2:5"), stick));
    EXPECT_EQ(stick.Text(), "1:5 (0951:1666)");
    // Ids come back in lower case with their leading zeros, whatever case the user typed.
    EXPECT_EQ(realusb::ParseDeviceChoice("46F4:0001")->Text(), "46f4:0001");
}

}  // namespace
}  // namespace bulkscsi::test
