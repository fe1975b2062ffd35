// The class-driver model sends again what the system's disk class driver sends again: a busy
// adapter after a pause, and a command while the unit is becoming ready or reports a unit
// attention; and it stops at a bound.
#include <gtest/gtest.h>

#include <numeric>

#include "platform/scsiport/io_timer.h"

#include "tests/classdriver/class_driver_fixture.h"

namespace bulkscsi::test {
namespace {

using classdriver::ClassDriverSettings;
using classdriver::IoStatus;

UCHAR SenseKeyOf(const classdriver::SrbRecord &record)
{
    return record.sense ? record.sense->key : SCSI_SENSE_NO_SENSE;
}

struct BringUpCase {
    const char *name;
    std::vector<UCHAR> answers;  // device status codes of the first READ CAPACITYs
    std::vector<UCHAR> senseKeys;  // of every READ CAPACITY of the first look, in order
    bool ready;
};

class UnitBringUp : public ClassDriverTest, public ::testing::WithParamInterface<BringUpCase> {};

// A disk's first command that needs its medium is READ CAPACITY: it is sent again while the
// unit is becoming ready or reports a unit attention, and a unit that stays without a medium
// is not started further.
TEST_P(UnitBringUp, TheFirstReadCapacityIsRetriedOnlyWhileTheConditionPasses)
{
    const BringUpCase &c = GetParam();
    stick.AnswerNext(SCSIOP_READ_CAPACITY, c.answers);
    Boot();

    auto sized = Matching(startup, SCSIOP_READ_CAPACITY);
    // A disk that came up reads its capacity once more after its first block.
    ASSERT_EQ(sized.size(), c.senseKeys.size() + (c.ready ? 1 : 0));
    for (std::size_t index = 0; index < c.senseKeys.size(); ++index) {
        SCOPED_TRACE("READ CAPACITY " + std::to_string(index));
        EXPECT_EQ(SenseKeyOf(sized[index]), c.senseKeys[index]);
        EXPECT_EQ(sized[index].retry, index);
    }
    ASSERT_EQ(model->Units().size(), 1u);
    EXPECT_EQ(model->Units()[0].ready, c.ready);
    // Only a disk that came up is read.
    EXPECT_EQ(Matching(startup, SCSIOP_READ).size(), c.ready ? 2u : 0u);
    EXPECT_TRUE(Matching(startup, SCSIOP_TEST_UNIT_READY).empty());
}

constexpr UCHAR kNotReady = SCSI_SENSE_NOT_READY;
constexpr UCHAR kUnitAttention = SCSI_SENSE_UNIT_ATTENTION;
constexpr UCHAR kGood = SCSI_SENSE_NO_SENSE;

INSTANTIATE_TEST_SUITE_P(
    Answers, UnitBringUp,
    ::testing::Values(
        BringUpCase{"BecomingReadyTwice", {0x03, 0x03}, {kNotReady, kNotReady, kGood}, true},
        BringUpCase{"MediumChanged", {0x20}, {kUnitAttention, kGood}, true},
        BringUpCase{"BecomingReadyThenChanged", {0x03, 0x20}, {kNotReady, kUnitAttention, kGood},
                    true},
        BringUpCase{"NoMediumIsFinal", {0x10}, {kNotReady}, false},
        BringUpCase{"HardwareErrorIsFinal", {0x80}, {SCSI_SENSE_HARDWARE_ERROR}, false},
        BringUpCase{"NeverReadyStopsAtTheBound",
                    std::vector<UCHAR>(12, 0x03),
                    std::vector<UCHAR>(ClassDriverSettings{}.retries.conditionRetries + 1,
                                       kNotReady),
                    false}),
    [](const auto &test) { return std::string(test.param.name); });

TEST_F(ClassDriverTest, BecomingReadyWaitsBeforeAskingAgain)
{
    ClassDriverSettings settings;
    settings.retries.notReadyDelayMicroseconds = 250000;
    stick.AnswerNext(SCSIOP_READ_CAPACITY, {0x03});
    Boot(settings);

    auto sized = Matching(startup, SCSIOP_READ_CAPACITY);
    ASSERT_EQ(sized.size(), 3u);
    EXPECT_EQ(sized[1].retry, 1u);
    EXPECT_GE(sized[1].startedAt - sized[0].completedAt, 250000u);
}

// The port driver sends a request the adapter answered busy again itself, from its I/O timer:
// the model sees only the answer after.
TEST_F(ClassDriverTest, ABusyAnswerIsThePortDriversToSendAgain)
{
    Boot();
    std::vector<std::uint8_t> medium(kDiskBlocks * kBlockSize);
    std::iota(medium.begin(), medium.end(), 0);
    WriteMedium(medium);

    // Without pool for the command's work context the adapter answers busy.
    standin::FailNthAllocation(1);
    std::vector<std::uint8_t> data(8 * kBlockSize);
    std::uint64_t submittedAt = port->Now();
    auto result = model->Read(0, 8, data);

    ASSERT_TRUE(result.Ok());
    auto reads = RecordsOf(SCSIOP_READ);
    ASSERT_EQ(reads.size(), 1u);
    standin::IoTimer ioTimer(port->Profile().tickMicroseconds);
    EXPECT_GE(reads[0].completedAt, ioTimer.TimeOf(ioTimer.Next(submittedAt)));
    EXPECT_EQ(data, MediumBytes(8, data.size()));
}

// After the port driver's own retries the model still sends a busy request again, after a
// pause, a bounded number of times.
TEST_F(ClassDriverTest, BusyRetriesAreBounded)
{
    ClassDriverSettings settings;
    settings.retries.busyRetries = 3;
    settings.retries.busyDelayMicroseconds = 5000;
    Boot(settings);

    // The driver allocates only its per-command work context once booted.
    standin::FailAllocationsTagged(kDriverPoolTag);
    std::vector<std::uint8_t> data(kBlockSize);
    auto result = model->Read(0, 0, data);

    EXPECT_EQ(result.status, IoStatus::Failed);
    EXPECT_EQ(SRB_STATUS(result.srbStatus), SRB_STATUS_BUSY);
    auto reads = RecordsOf(SCSIOP_READ);
    ASSERT_EQ(reads.size(), 4u);
    for (std::size_t retry = 1; retry < reads.size(); ++retry) {
        EXPECT_GE(reads[retry].startedAt - reads[retry - 1].completedAt, 5000u);
        // Each answer came after the port driver's 20 retries, one a second.
        EXPECT_GE(reads[retry].completedAt - reads[retry].startedAt, 19'000'000u);
    }
}

TEST_F(ClassDriverTest, UnitAttentionOnAReadIsRetriedWithoutSizingTheUnitAgain)
{
    Boot();
    stick.AnswerNext(SCSIOP_READ, {0x20});
    std::vector<std::uint8_t> data(kBlockSize);

    ASSERT_TRUE(model->Read(0, 0, data).Ok());
    auto reads = RecordsOf(SCSIOP_READ);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(SenseKeyOf(reads[0]), kUnitAttention);
    EXPECT_TRUE(model->Units()[0].ready);

    // As on the target system, the capacity is not read again for a unit attention.
    ASSERT_TRUE(model->Read(0, 0, data).Ok());
    EXPECT_TRUE(RecordsOf(SCSIOP_READ_CAPACITY).empty());
    EXPECT_EQ(records.back().cdb.OperationCode(), SCSIOP_READ);
}

TEST_F(ClassDriverTest, AMissingMediumIsLookedForAgainBeforeTheNextRead)
{
    Boot();
    stick.AnswerNext(SCSIOP_READ, {0x10});
    std::vector<std::uint8_t> data(kBlockSize);

    EXPECT_EQ(model->Read(0, 0, data).status, IoStatus::NoMedium);
    EXPECT_FALSE(model->Units()[0].ready);
    std::size_t before = records.size();

    ASSERT_TRUE(model->Read(0, 0, data).Ok());
    // TEST UNIT READY, READ CAPACITY, MODE SENSE, then the read itself.
    ASSERT_EQ(records.size(), before + 4);
    EXPECT_EQ(records[before].cdb.OperationCode(), SCSIOP_TEST_UNIT_READY);
    EXPECT_EQ(records[before + 3].cdb.OperationCode(), SCSIOP_READ);
    EXPECT_TRUE(model->Units()[0].ready);
}

}  // namespace
}  // namespace bulkscsi::test
