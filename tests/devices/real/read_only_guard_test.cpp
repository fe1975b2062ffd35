// What a read-only run lets reach a real device: command block wrappers of commands that read
// or ask, and nothing that writes, formats, or sends the device data.
#include <gtest/gtest.h>

#include <array>

#include "devices/real/read_only_guard.h"

namespace bulkscsi::test {
namespace {

std::array<std::uint8_t, 31> Wrapper(std::uint8_t operation, std::uint32_t length, bool in)
{
    std::array<std::uint8_t, 31> cbw{'U', 'S', 'B', 'C', 1, 2, 3, 4};
    for (int i = 0; i < 4; ++i) {
        cbw[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    cbw[12] = in ? 0x80 : 0x00;
    cbw[14] = 10;
    cbw[15] = operation;
    return cbw;
}

struct GuardCase {
    const char *what;
    std::uint8_t operation;
    std::uint32_t length;
    bool in;
    bool allowed;
};

class ReadOnlyGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(ReadOnlyGuard, LetsOnlyReadingCommandsThrough)
{
    const GuardCase &c = GetParam();
    EXPECT_EQ(realusb::ReadOnlyAllows(Wrapper(c.operation, c.length, c.in)), c.allowed) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ReadOnlyGuard,
    ::testing::Values(GuardCase{"READ(10)", 0x28, 65536, true, true},
                      GuardCase{"INQUIRY", 0x12, 36, true, true},
                      GuardCase{"TEST UNIT READY", 0x00, 0, false, true},
                      GuardCase{"READ CAPACITY(10)", 0x25, 8, true, true},
                      GuardCase{"MODE SENSE(6)", 0x1A, 192, true, true},
                      GuardCase{"WRITE(10)", 0x2A, 4096, false, false},
                      GuardCase{"WRITE(10) of no blocks", 0x2A, 0, false, false},
                      GuardCase{"WRITE(6)", 0x0A, 512, false, false},
                      GuardCase{"WRITE(16)", 0x8A, 512, false, false},
                      GuardCase{"FORMAT UNIT, no data", 0x04, 0, false, false},
                      GuardCase{"MODE SELECT(6)", 0x15, 12, false, false},
                      GuardCase{"UNMAP", 0x42, 24, false, false},
                      GuardCase{"WRITE(12)", 0xAA, 512, false, false},
                      GuardCase{"WRITE VERIFY(10)", 0x2E, 512, false, false},
                      GuardCase{"WRITE AND VERIFY(16)", 0x8E, 512, false, false},
                      GuardCase{"WRITE SAME(10)", 0x41, 512, false, false},
                      GuardCase{"MODE SELECT(10)", 0x55, 24, false, false},
                      GuardCase{"WRITE BUFFER (firmware download)", 0x3B, 4096, false, false},
                      GuardCase{"SYNCHRONIZE CACHE(10), harmless", 0x35, 0, false, true},
                      // Commands whose effect the wrapper does not show: no data for the
                      // device, or even data from it, and yet they may change the medium.
                      GuardCase{"WRITE SAME(16) that unmaps, no data", 0x93, 0, false, false},
                      GuardCase{"ATA PASS-THROUGH(16), no data", 0x85, 0, false, false},
                      GuardCase{"ATA PASS-THROUGH(12), data in", 0xA1, 512, true, false},
                      GuardCase{"SANITIZE, no data", 0x48, 0, false, false},
                      GuardCase{"a vendor command, data in", 0xC7, 512, true, false},
                      // A reading operation code with data for the device is no read.
                      GuardCase{"READ(10) that sends data", 0x28, 512, false, false}));

TEST(ReadOnlyGuardOfData, KeepsEveryDataStageFromTheDevice)
{
    std::array<std::uint8_t, 512> block{};
    EXPECT_FALSE(realusb::ReadOnlyAllows(block));
    // A wrapper with a wrong signature or length is data, too.
    auto cbw = Wrapper(0x28, 512, true);
    cbw[3] = 'S';
    EXPECT_FALSE(realusb::ReadOnlyAllows(cbw));
    auto whole = Wrapper(0x28, 512, true);
    EXPECT_FALSE(realusb::ReadOnlyAllows(std::span(whole).first(30)));
}

}  // namespace
}  // namespace bulkscsi::test
