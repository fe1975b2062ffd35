// The sense buffer as the target system's port driver handles it: it puts its own 18-byte
// buffer in place of the class driver's in every request and copies the sense data back after
// the completion; a class driver's buffer longer than that goes to the miniport unchanged, with
// autosense turned off in the SRB's flags. Without autosense the miniport sees no buffer.
#include <algorithm>
#include <numeric>
#include <vector>

#include "tests/scsiport/port_fixture.h"

namespace bulkscsi::test {
namespace {

constexpr UCHAR kUntouched = 0xEE;
constexpr ULONG kCallerFlags = SRB_FLAGS_DATA_IN;

struct SenseCase {
    const char *name;
    bool autosense;      // the adapter's AutoRequestSense
    UCHAR callerLength;  // 0: no sense buffer
    UCHAR status;        // the miniport's answer
    bool portBuffer;     // the miniport sees the port driver's buffer
    UCHAR seenLength;
    ULONG flagsAdded;    // to the caller's flags, while the miniport has the request
    std::size_t copiedBack;
};

class SenseBuffer : public PortTest, public ::testing::WithParamInterface<SenseCase> {};

// The miniport writes its sense bytes, 0x70 upwards, into whatever buffer it is given.
TEST_P(SenseBuffer, ThePortDriversOwnBufferStandsInForTheCallers)
{
    const SenseCase &c = GetParam();
    adapter.Config().AutoRequestSense = c.autosense;
    PVOID seenBuffer = nullptr;
    UCHAR seenLength = 0;
    ULONG seenFlags = 0;
    miniport.startIo = [&](PVOID ext, PSCSI_REQUEST_BLOCK srb) {
        seenBuffer = srb->SenseInfoBuffer;
        seenLength = srb->SenseInfoBufferLength;
        seenFlags = srb->SrbFlags;
        if (seenBuffer != nullptr) {
            auto *sense = static_cast<UCHAR *>(seenBuffer);
            std::iota(sense, sense + seenLength, UCHAR{0x70});
        }
        Complete(ext, srb, c.status);
        Next(ext);
        return TRUE;
    };
    standin::SystemBuffer caller(64);
    std::fill(caller.data(), caller.data() + caller.size(), kUntouched);
    Srb srb;
    srb->SrbFlags = kCallerFlags;
    srb->SenseInfoBuffer = c.callerLength != 0 ? caller.data() : nullptr;
    srb->SenseInfoBufferLength = c.callerLength;
    adapter.Submit(srb.get(), nullptr);

    EXPECT_EQ(seenBuffer != nullptr && seenBuffer != caller.data(), c.portBuffer);
    EXPECT_EQ(seenLength, c.seenLength);
    EXPECT_EQ(seenFlags, kCallerFlags | c.flagsAdded);
    std::vector<UCHAR> expected(caller.size(), kUntouched);
    std::size_t written = c.portBuffer ? c.copiedBack : (seenBuffer != nullptr ? seenLength : 0);
    std::iota(expected.begin(), expected.begin() + written, UCHAR{0x70});
    EXPECT_EQ(std::vector<UCHAR>(caller.data(), caller.data() + caller.size()), expected);
    EXPECT_EQ(srb->SenseInfoBuffer, c.callerLength != 0 ? caller.data() : nullptr)
        << "the caller gets its own buffer back";
    EXPECT_EQ(srb->SenseInfoBufferLength, c.callerLength);
    EXPECT_EQ(srb->SrbFlags, kCallerFlags) << "and its own flags";
}

constexpr UCHAR kSenseError = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
constexpr ULONG kTakenOver = SRB_FLAGS_IS_ACTIVE | SRB_FLAGS_PORT_DRIVER_ALLOCSENSE;

INSTANTIATE_TEST_SUITE_P(
    Observed, SenseBuffer,
    ::testing::Values(
        SenseCase{"EighteenBytes", true, 18, kSenseError, true, 18, kTakenOver, 18},
        SenseCase{"FourteenBytes", true, 14, kSenseError, true, 18, kTakenOver, 14},
        SenseCase{"EightBytes", true, 8, kSenseError, true, 18, kTakenOver, 8},
        SenseCase{"NothingCopiedWithoutValidSense", true, 18, SRB_STATUS_ERROR, true, 18,
                  kTakenOver, 0},
        SenseCase{"LongerThanThePortsPassesUnchanged", true, 32, kSenseError, false, 32,
                  SRB_FLAGS_DISABLE_AUTOSENSE, 0},
        SenseCase{"NoSenseBuffer", true, 0, SRB_STATUS_SUCCESS, false, 0, 0, 0},
        SenseCase{"WithoutAutosenseTheMiniportSeesNone", false, 18, SRB_STATUS_ERROR, false, 0,
                  0, 0}),
    [](const auto &test) { return std::string(test.param.name); });

}  // namespace
}  // namespace bulkscsi::test
