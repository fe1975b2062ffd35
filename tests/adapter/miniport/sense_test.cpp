// MapError: device status codes to SCSI status and fixed-format sense data.
#include <cstring>

#include "tests/adapter/miniport/miniport_fixture.h"

namespace bulkscsi::test {
namespace {

// Pairs one device status code with the sense key and the two additional sense bytes that MapError
// must write for it. The rows in the SixCodes table drive each MapErrorKnownCode test, so one new
// row puts a code through the full-length, zeroed, missing and short buffer checks together.
struct MappingCase {
    UCHAR code;
    UCHAR senseKey;
    UCHAR asc;
    UCHAR ascq;
};

class MapErrorKnownCode : public ::testing::TestWithParam<MappingCase> {};

TEST_P(MapErrorKnownCode, WritesFiveSenseBytesAndKeepsTheRest)
{
    const auto &c = GetParam();
    TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, 0, 18);
    // With all bits set beforehand, a byte that MapError clears or overwrites shows up. Byte 2
    // also proves the merge: sense key 0x03 has to give 0xF3, not 0x03.
    std::memset(srb.sense(), 0xFF, 18);
    srb->SrbStatus = 0x5A;

    ULONG status = MapError(nullptr, srb.get(), c.code);

    // 0x84 is SRB_STATUS_ERROR (0x04) with the autosense-valid bit (0x80), which tells the port
    // driver that the sense buffer was filled.
    EXPECT_EQ(status, 0x84u);
    EXPECT_EQ(srb->ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(srb->SrbStatus, 0x5A) << "the caller stores the result";
    const UCHAR *s = srb.sense();
    EXPECT_EQ(s[0], 0xF0);
    EXPECT_EQ(s[2], 0xF0 | c.senseKey) << "the high nibble of byte 2 is kept";
    EXPECT_EQ(s[7], 0x0B);
    EXPECT_EQ(s[12], c.asc);
    EXPECT_EQ(s[13], c.ascq);
    for (int i : {1, 3, 4, 5, 6, 8, 9, 10, 11, 14, 15, 16, 17}) {
        EXPECT_EQ(s[i], 0xFF) << "byte " << i << " is not written";
    }
}

TEST_P(MapErrorKnownCode, ZeroBufferLeavesOnlyTheSenseKeyInByteTwo)
{
    const auto &c = GetParam();
    TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, 0, 18);
    std::memset(srb.sense(), 0, 18);
    MapError(nullptr, srb.get(), c.code);
    EXPECT_EQ(srb.sense()[2], c.senseKey);
    // Reads the same bytes through the port driver's structure: byte 0, 0xF0, splits into the
    // Valid bit and error code 0x70.
    auto *sense = reinterpret_cast<SENSE_DATA *>(srb.sense());
    EXPECT_EQ(sense->ErrorCode, 0x70);
    EXPECT_EQ(sense->Valid, 1);
    EXPECT_EQ(sense->SenseKey, c.senseKey);
    EXPECT_EQ(sense->AdditionalSenseCode, c.asc);
    EXPECT_EQ(sense->AdditionalSenseCodeQualifier, c.ascq);
}

TEST_P(MapErrorKnownCode, WithoutSenseBufferReportsErrorWithoutAutosense)
{
    TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, 0, 0);
    ASSERT_EQ(srb->SenseInfoBuffer, nullptr);
    EXPECT_EQ(MapError(nullptr, srb.get(), GetParam().code), 0x04u);
    EXPECT_EQ(srb->ScsiStatus, SCSISTAT_CHECK_CONDITION);
}

// A sense buffer too short for byte 13 is treated as none: never written past its length.
TEST_P(MapErrorKnownCode, ShortSenseBufferIsNeverWritten)
{
    for (UCHAR length : {1, 8, 13}) {
        SCOPED_TRACE("sense length " + std::to_string(length));
        // The buffer really has 18 bytes and only the stated length is cut, so a write past that
        // length lands in memory the loop below can inspect. Length 13 is the upper edge: it
        // covers indexes 0 to 12, while the second additional sense byte sits at index 13.
        TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, 0, 18);
        std::memset(srb.sense(), 0xFF, 18);
        srb->SenseInfoBufferLength = length;
        EXPECT_EQ(MapError(nullptr, srb.get(), GetParam().code), 0x04u);
        EXPECT_EQ(srb->ScsiStatus, SCSISTAT_CHECK_CONDITION);
        for (int i = 0; i < 18; ++i) {
            EXPECT_EQ(srb.sense()[i], 0xFF) << "byte " << i;
        }
    }
    TestSrb exact(SRB_FUNCTION_EXECUTE_SCSI, 0, 14);
    EXPECT_EQ(MapError(nullptr, exact.get(), GetParam().code), 0x84u) << "14 bytes suffice";
}

INSTANTIATE_TEST_SUITE_P(
    SixCodes, MapErrorKnownCode,
    ::testing::Values(MappingCase{0x01, 0x03, 0x00, 0x00},   // medium error
                      MappingCase{0x03, 0x02, 0x04, 0x01},   // becoming ready
                      MappingCase{0x10, 0x02, 0x3A, 0x00},   // medium not present
                      MappingCase{0x20, 0x06, 0x28, 0x00},   // medium may have changed
                      MappingCase{0x40, 0x07, 0x27, 0x00},   // write protected
                      MappingCase{0x80, 0x04, 0x00, 0x00}));  // hardware error

// Unlisted codes, combinations of two codes among them, end the request as a plain error:
// never pending, never success, GOOD status and no sense.
TEST(MapErrorUnlistedCode, IsAnErrorWithGoodStatusAndNoSense)
{
    // 0x11, 0x30 and 0x81 are sums of listed codes, such as 0x10 + 0x01. A mapping that tested
    // single bits instead of comparing the whole code would wrongly give them sense data.
    for (UCHAR code : {0x00, 0x02, 0x11, 0x30, 0x81, 0xFF}) {
        SCOPED_TRACE("code " + std::to_string(code));
        TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, 0, 18);
        std::memset(srb.sense(), 0xCC, 18);
        // A marker that is not GOOD, so the check below proves that the status was written and not
        // just left alone.
        srb->ScsiStatus = 0x77;
        EXPECT_EQ(MapError(nullptr, srb.get(), code), static_cast<ULONG>(SRB_STATUS_ERROR));
        EXPECT_EQ(srb->ScsiStatus, SCSISTAT_GOOD);
        for (int i = 0; i < 18; ++i) {
            EXPECT_EQ(srb.sense()[i], 0xCC);
        }
    }
}

}  // namespace
}  // namespace bulkscsi::test
