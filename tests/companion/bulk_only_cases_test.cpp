// The companion's answer to each of the thirteen host/device cases of BOT 6.7, against the
// emulated stick on the bus model: a record whose length or direction disagrees with what its
// command means to move, as the adapter driver could send one. The device's side of each case is
// tested with the device; here, what the companion makes of it: the device status code, a reset
// recovery where the device reports a phase error, no data the device did not send, and a next
// command that goes through. Each case runs on a bus that completes at once, and on the target's
// timed high-speed bus, where the CSW read waits queued behind the data stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "tests/companion/stick_fixture.h"

namespace bulkscsi::test {
namespace {

const Bytes kTestUnitReady{0x00, 0, 0, 0, 0, 0};
const Bytes kInquiry36{0x12, 0, 0, 0, 36, 0};

struct CompanionCase {
    const char *name;
    Bytes cdb;
    ULONG flags;
    ULONG length;
    UCHAR code;            // the device status code in the record
    bool recovery;         // a reset recovery follows the device's phase error
    ULONG sent;            // data-in bytes the device sent; the rest of the length is cleared
    bool writesMedium;     // block 0 holds the data-out stage afterwards
};

void PrintTo(const CompanionCase &c, std::ostream *out) { *out << c.name; }

class ThirteenCasesOnTheStick : public StickTest,
                                public ::testing::WithParamInterface<std::tuple<CompanionCase, StickBus>> {
protected:
    ThirteenCasesOnTheStick() : StickTest(std::get<1>(GetParam())) {}
};

TEST_P(ThirteenCasesOnTheStick, CompanionAnswersAsTheTransportSays)
{
    const CompanionCase &c = std::get<0>(GetParam());
    const bool dataOut = c.flags == kStagedOut || c.flags == kDirectOut;
    const Bytes out(dataOut ? c.length : 0, 0x3C);
    NTSTATUS status = Send(c.cdb, c.flags, c.length, out);
    EXPECT_EQ(DeviceStatus(), c.code);
    EXPECT_EQ(status, c.code == CMD_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    EXPECT_EQ(link_.classResets, c.recovery ? 1u : 0u);
    if (c.code == CMD_STATUS_SUCCESS && !dataOut) {
        EXPECT_EQ(std::count(Data() + c.sent, Data() + c.length, kMarker), 0)
            << "bytes the device did not send are cleared";
        EXPECT_EQ(std::count(Data() + c.sent, Data() + c.length, 0), static_cast<long>(c.length - c.sent));
    }
    EXPECT_EQ(Data()[c.length], kMarker) << "nothing past the record's length is touched";

    EXPECT_EQ(Send(kTestUnitReady, 0, 0), STATUS_SUCCESS) << "the next command goes through";
    EXPECT_EQ(DeviceStatus(), CMD_STATUS_SUCCESS);
    Bytes block = ReadBlock(0);
    ASSERT_EQ(block.size(), 512u);
    EXPECT_EQ(block, Bytes(512, c.writesMedium ? 0x3C : 0x00));
}

INSTANTIATE_TEST_SUITE_P(
    Bot67, ThirteenCasesOnTheStick,
    ::testing::Combine(::testing::Values(
        CompanionCase{"1_HnDn", kTestUnitReady, 0, 0, CMD_STATUS_SUCCESS, false, 0, false},
        CompanionCase{"2_HnDi", Read10(0, 1), kStagedIn, 0, CMD_STATUS_HARDWARE_ERROR, true, 0, false},
        CompanionCase{"3_HnDo", Write10(0, 1), kStagedOut, 0, CMD_STATUS_HARDWARE_ERROR, true, 0, false},
        CompanionCase{"4_HiDn", kTestUnitReady, kDirectIn, 512, CMD_STATUS_SUCCESS, false, 0, false},
        CompanionCase{"5_HiDiShortAnswer", kInquiry36, kDirectIn, 512, CMD_STATUS_SUCCESS, false, 36, false},
        CompanionCase{"5_HiDiStagedShort", Read10(0, 1), kStagedIn, 1024, CMD_STATUS_HARDWARE_ERROR, false, 0,
                      false},
        CompanionCase{"6_HiDi", Read10(0, 1), kStagedIn, 512, CMD_STATUS_SUCCESS, false, 512, false},
        CompanionCase{"7_HiLessThanDi", Read10(0, 2), kStagedIn, 512, CMD_STATUS_HARDWARE_ERROR, true, 0, false},
        CompanionCase{"8_HiDo", Write10(0, 1), kStagedIn, 512, CMD_STATUS_HARDWARE_ERROR, true, 0, false},
        CompanionCase{"9_HoDn", kTestUnitReady, kDirectOut, 512, CMD_STATUS_HARDWARE_ERROR, false, 0, false},
        CompanionCase{"10_HoDi", Read10(0, 1), kStagedOut, 512, CMD_STATUS_HARDWARE_ERROR, true, 0, false},
        CompanionCase{"11_HoMoreThanDo", Write10(0, 1), kStagedOut, 1024, CMD_STATUS_HARDWARE_ERROR, false, 0,
                      true},
        CompanionCase{"12_HoDo", Write10(0, 1), kStagedOut, 512, CMD_STATUS_SUCCESS, false, 0, true},
        CompanionCase{"13_HoLessThanDo", Write10(0, 2), kStagedOut, 512, CMD_STATUS_HARDWARE_ERROR, true, 0,
                      false}),
                       ::testing::Values(StickBus::AtOnce, StickBus::TimedHighSpeed)),
    [](const auto &param) {
        return std::string(std::get<0>(param.param).name) +
               (std::get<1>(param.param) == StickBus::AtOnce ? "_BusAtOnce" : "_TimedBus");
    });

}  // namespace
}  // namespace bulkscsi::test
