// The completion poll: its four states, the medium state it keeps, the failure latch and the
// copy-back of read data.
#include <algorithm>
#include <numeric>
#include <string>

#include "platform/kernel/model.h"
#include "tests/adapter/miniport/command_fixture.h"

namespace bulkscsi::test {
namespace {

class PollTest : public CommandTest {
protected:
    std::vector<UCHAR> ExtensionBytes() const
    {
        auto *bytes = adapter.ExtensionAs<UCHAR>();
        return std::vector<UCHAR>(bytes, bytes + sizeof(ADAPTER_EXTENSION));
    }

    void SendTestUnitReady(TestSrb &srb, UCHAR lun = 0)
    {
        srb.Cdb({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}).Lun(lun);
        ASSERT_TRUE(adapter.StartIo(srb.get()));
        ASSERT_TRUE(ext->CommandBusy);
    }
};

TEST_F(PollTest, IdleAdapterMakesNoCallAndWritesNothing)
{
    auto before = ExtensionBytes();
    adapter.CallTimer(IdeInterrupt);
    EXPECT_TRUE(adapter.Notifications().empty());
    EXPECT_EQ(ExtensionBytes(), before);
}

TEST_F(PollTest, WaitingForTheWorkerReArmsOnceAndChangesNothing)
{
    TestSrb srb;
    SendTestUnitReady(srb);
    adapter.ClearLog();
    auto before = ExtensionBytes();
    std::vector<UCHAR> srbBefore(reinterpret_cast<UCHAR *>(srb.get()),
                                 reinterpret_cast<UCHAR *>(srb.get()) + sizeof(SCSI_REQUEST_BLOCK));

    adapter.CallTimer(IdeInterrupt);

    auto log = adapter.Notifications();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].type, RequestTimerCall);
    EXPECT_EQ(log[0].timer, &IdeInterrupt);
    EXPECT_EQ(log[0].microseconds, 1500u);
    EXPECT_EQ(ExtensionBytes(), before);
    EXPECT_EQ(std::vector<UCHAR>(reinterpret_cast<UCHAR *>(srb.get()),
                                 reinterpret_cast<UCHAR *>(srb.get()) + sizeof(SCSI_REQUEST_BLOCK)),
              srbBefore);
    FinishCommand(CMD_STATUS_SUCCESS);
}

TEST_F(PollTest, FirstPollAfter2000ThenEvery1500Microseconds)
{
    TestSrb srb;
    SendTestUnitReady(srb);
    port.Advance(1999);
    EXPECT_EQ(adapter.NotificationsOf(RequestTimerCall).size(), 1u) << "not yet polled";
    port.Advance(1);
    EXPECT_EQ(adapter.NotificationsOf(RequestTimerCall).size(), 2u) << "first poll re-armed";
    RunWorker(CMD_STATUS_SUCCESS);
    port.Advance(1499);
    EXPECT_EQ(srb->SrbStatus, SRB_STATUS_PENDING) << "the mark waits for the next poll";
    port.Advance(1);
    EXPECT_EQ(srb->SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_FALSE(adapter.TimerArmed()) << "after a completion no timer is outstanding";
}

TEST_F(PollTest, CompletionHandsBackThenAsksForTheNextRequestAndGoesIdle)
{
    TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, 8);
    srb.Cdb({SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    srb->ScsiStatus = 0x77;
    std::memset(srb.sense(), 0xEE, srb.senseSize());
    adapter.StartIo(srb.get());
    adapter.ClearLog();

    FinishCommand(CMD_STATUS_SUCCESS);

    EXPECT_EQ(srb->SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(srb->ScsiStatus, 0x77) << "success leaves the SCSI status as it came";
    EXPECT_EQ(srb.sense()[0], 0xEE) << "success writes no sense";
    EXPECT_EQ(ext->MediaState[0], MEDIA_PRESENT);
    auto log = adapter.Notifications();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].type, RequestComplete);
    EXPECT_EQ(log[0].srb, srb.get());
    EXPECT_EQ(log[1].type, NextRequest);
    EXPECT_EQ(ext->CurrentSrb, nullptr);
    EXPECT_FALSE(ext->CommandBusy);
    EXPECT_FALSE(adapter.TimerArmed());
}

TEST_F(PollTest, OnlyTheLowByteOfStatusCounts)
{
    TestSrb srb;
    SendTestUnitReady(srb);
    RunWorkerWith([](USB_COMMAND_BLOCK &record) { record.Status = 0xFFFFFF00; });
    port.Advance(2000);
    EXPECT_EQ(srb->SrbStatus, SRB_STATUS_SUCCESS);
}

TEST_F(PollTest, DeviceCodesBecomeSrbStatusAndSense)
{
    struct Case {
        UCHAR code;
        UCHAR srbStatus;
        UCHAR scsiStatus;
        UCHAR senseKey;
    };
    for (const Case &c : {Case{0x00, 0x01, 0x00, 0xEE}, Case{0x03, 0x84, 0x02, 0x02},
                          Case{0x10, 0x84, 0x02, 0x02}, Case{0x20, 0x84, 0x02, 0x06},
                          Case{0x40, 0x84, 0x02, 0x07}, Case{0x80, 0x84, 0x02, 0x04},
                          Case{0x55, 0x04, 0x00, 0xEE}}) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        TestSrb srb;
        std::memset(srb.sense(), 0xEE, srb.senseSize());
        SendTestUnitReady(srb);
        FinishCommand(c.code);
        EXPECT_EQ(srb->SrbStatus, c.srbStatus);
        EXPECT_EQ(srb->ScsiStatus, c.scsiStatus);
        EXPECT_EQ(srb.sense()[2], c.senseKey == 0xEE ? 0xEE : (0xE0 | c.senseKey));
    }
}

struct MediaCase {
    UCHAR opcode;
    UCHAR code;
    UCHAR before;
    UCHAR after;
};

class MediaStateUpdate : public PollTest, public ::testing::WithParamInterface<MediaCase> {};

TEST_P(MediaStateUpdate, FollowsTheCodeForMediumCommandsOnly)
{
    const auto &c = GetParam();
    UseBounceBuffer();
    ext->LunCount = 2;
    ext->MediaState[1] = c.before;
    TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, 512);
    srb.Cdb({c.opcode, 0, 0, 0, 0, 0, 0, 0, 1, 0}).Lun(1).Flags(SRB_FLAGS_DATA_IN);
    adapter.StartIo(srb.get());
    ASSERT_TRUE(ext->CommandBusy);
    FinishCommand(c.code);
    EXPECT_EQ(ext->MediaState[1], c.after);
    EXPECT_EQ(ext->MediaState[0], MEDIA_ABSENT) << "other units keep their state";
}

std::vector<MediaCase> MediaCases()
{
    std::vector<MediaCase> cases;
    for (UCHAR opcode : {SCSIOP_TEST_UNIT_READY, SCSIOP_READ_CAPACITY, SCSIOP_READ, SCSIOP_WRITE}) {
        cases.push_back({opcode, 0x00, MEDIA_CHANGED, MEDIA_PRESENT});
        cases.push_back({opcode, 0x10, MEDIA_PRESENT, MEDIA_ABSENT});
        cases.push_back({opcode, 0x20, MEDIA_PRESENT, MEDIA_CHANGED});
        for (UCHAR other : {0x03, 0x40, 0x80, 0x55}) {
            cases.push_back({opcode, other, MEDIA_CHANGED, MEDIA_CHANGED});
        }
    }
    for (UCHAR opcode : {SCSIOP_INQUIRY, SCSIOP_MODE_SENSE, SCSIOP_START_STOP_UNIT}) {
        for (UCHAR code : {0x00, 0x10, 0x20}) {
            cases.push_back({opcode, code, MEDIA_CHANGED, MEDIA_CHANGED});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, MediaStateUpdate, ::testing::ValuesIn(MediaCases()));

TEST_F(PollTest, NoMediumAfterTestUnitReadyStopsLaterReadsAtTranslation)
{
    ext->MediaState[0] = MEDIA_PRESENT;
    TestSrb tur;
    SendTestUnitReady(tur);
    FinishCommand(CMD_STATUS_NO_MEDIUM);
    EXPECT_EQ(tur->SrbStatus, 0x84);
    EXPECT_EQ(tur.sense()[12], SCSI_ADSENSE_NO_MEDIA_IN_DEVICE);
    EXPECT_EQ(ext->MediaState[0], MEDIA_ABSENT);

    TestSrb read(SRB_FUNCTION_EXECUTE_SCSI, 512);
    read.Cdb({SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 1, 0}).Flags(SRB_FLAGS_DATA_IN);
    adapter.StartIo(read.get());
    EXPECT_EQ(read->SrbStatus, 0x84);
    EXPECT_FALSE(ext->CommandBusy) << "the read never went to the device";
}

TEST_F(PollTest, MediumErrorLatchesTheAdapterAsFailed)
{
    TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, 36);
    ext->LunCount = 1;
    srb.Cdb({SCSIOP_INQUIRY, 0, 0, 0, 36, 0}).Flags(SRB_FLAGS_DATA_IN);
    adapter.StartIo(srb.get());
    FinishCommand(CMD_STATUS_MEDIUM_ERROR);
    EXPECT_EQ(srb->SrbStatus, 0x84);
    EXPECT_EQ(srb.sense()[2] & 0x0F, SCSI_SENSE_MEDIUM_ERROR);
    EXPECT_TRUE(ext->DeviceFailed);

    for (UCHAR function : {SRB_FUNCTION_EXECUTE_SCSI, SRB_FUNCTION_RESET_BUS, SRB_FUNCTION_ABORT_COMMAND}) {
        TestSrb next(function);
        next.Cdb({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0});
        adapter.StartIo(next.get());
        EXPECT_EQ(next.sense()[2] & 0x0F, SCSI_SENSE_HARDWARE_ERROR);
        EXPECT_FALSE(ext->CommandBusy);
        EXPECT_TRUE(ext->DeviceFailed) << "the latch survives resets and aborts";
    }
}

TEST_F(PollTest, SuccessfulReadCopiesExactlyTheTransferFromTheBounceBuffer)
{
    UseBounceBuffer();
    ext->MediaState[0] = MEDIA_PRESENT;
    TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, 5000);
    std::memset(srb.data(), 0, 5000);
    srb.Cdb({SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 10, 0}).Flags(SRB_FLAGS_DATA_IN);
    adapter.StartIo(srb.get());
    RunWorkerWith([&](USB_COMMAND_BLOCK &) {
        std::iota(ext->BounceBuffer, ext->BounceBuffer + BOUNCE_BUFFER_SIZE, UCHAR{1});
    });
    adapter.ClearLog();
    port.Advance(2000);
    EXPECT_EQ(srb->SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(srb.data(), ext->BounceBuffer, 5000));
    EXPECT_EQ(ext->MediaState[0], MEDIA_PRESENT);
    ULONG copied = 0;
    for (const auto &copy : adapter.RegisterCopies()) {
        EXPECT_TRUE(copy.toBuffer);
        copied += copy.count;
    }
    EXPECT_EQ(copied, 5000u);
    auto log = adapter.Notifications();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].type, RequestComplete) << "the data was in place before the completion";
}

// Two reads of 2048 bytes through the bounce buffer: unit 1's first, then unit 0's, answered
// as the test says. What unit 0's caller gets must never be unit 1's bytes.
class StagedReadTest : public PollTest {
protected:
    static constexpr ULONG kBytes = 2048;
    static constexpr UCHAR kOtherUnitsByte = 0xA1;

    StagedReadTest()
    {
        UseBounceBuffer();
        ext->LunCount = 2;
        ext->MediaState[0] = ext->MediaState[1] = MEDIA_PRESENT;
    }

    void ReadOtherUnit()
    {
        TestSrb other(SRB_FUNCTION_EXECUTE_SCSI, kBytes);
        SendRead(other, 1);
        RunWorkerWith(bulkscsi::test::WriteData(std::vector<UCHAR>(kBytes, kOtherUnitsByte)));
        port.Advance(2000);
        ASSERT_EQ(other->SrbStatus, SRB_STATUS_SUCCESS);
    }

    void SendRead(TestSrb &srb, UCHAR lun)
    {
        std::memset(srb.data(), 0, kBytes);
        srb.Cdb({SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, kBytes / 512, 0}).Lun(lun).Flags(SRB_FLAGS_DATA_IN);
        ASSERT_TRUE(adapter.StartIo(srb.get()));
    }

    static std::size_t BytesOf(const TestSrb &srb, UCHAR value)
    {
        return static_cast<std::size_t>(std::count(srb.data(), srb.data() + kBytes, value));
    }
};

// The companion fails the request and writes no code: a hardware error, and no data at all.
TEST_F(StagedReadTest, FailedRequestIsAHardwareErrorNotAnotherUnitsData)
{
    ReadOtherUnit();
    TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, kBytes);
    SendRead(srb, 0);
    stick.CompleteRequests(IOCTL_BULK_SEND_COMMAND,
                           {bulkscsi::test::Finish::AtOnce, {}, STATUS_DEVICE_NOT_CONNECTED});
    RunWorkerWith(bulkscsi::test::LeaveRecord());
    port.Advance(2000);
    EXPECT_EQ(srb->SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(srb->ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(srb.sense()[2] & 0x0F, SCSI_SENSE_HARDWARE_ERROR);
    EXPECT_EQ(BytesOf(srb, 0), kBytes) << "a failed read copies nothing back";
}

// The companion delivers half and reports success: the other half is zeros, not unit 1's.
TEST_F(StagedReadTest, ShortAnswerLeavesNoEarlierCommandsBytes)
{
    ReadOtherUnit();
    TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, kBytes);
    SendRead(srb, 0);
    RunWorkerWith(bulkscsi::test::WriteData(std::vector<UCHAR>(kBytes / 2, 0x5E)));
    port.Advance(2000);
    ASSERT_EQ(srb->SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(BytesOf(srb, 0x5E), kBytes / 2);
    EXPECT_EQ(BytesOf(srb, kOtherUnitsByte), 0u);
    EXPECT_TRUE(std::all_of(srb.data() + kBytes / 2, srb.data() + kBytes,
                            [](UCHAR b) { return b == 0; }));
}

struct NoCopyCase {
    const char *name;
    UCHAR opcode;
    UCHAR code;
    bool bounce;
};

class NoCopyBack : public PollTest, public ::testing::WithParamInterface<NoCopyCase> {};

// Read data come back from the bounce buffer only for a successful read staged through it.
// Another command that arrives with the data-in flag must not receive an earlier read's data.
TEST_P(NoCopyBack, LeavesTheRequestBufferAlone)
{
    const auto &c = GetParam();
    if (c.bounce) {
        UseBounceBuffer();
        std::memset(ext->BounceBuffer, 0xB0, BOUNCE_BUFFER_SIZE);  // an earlier read's data
    }
    ext->LunCount = 1;
    ext->MediaState[0] = MEDIA_PRESENT;
    TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, 36);
    std::memset(srb.data(), 0x5E, 36);
    srb.Cdb({c.opcode, 0, 0, 0, 36, 0, 0, 0, 1, 0}).Flags(SRB_FLAGS_DATA_IN);
    adapter.StartIo(srb.get());
    ASSERT_TRUE(ext->CommandBusy);
    adapter.ClearLog();
    FinishCommand(c.code);
    EXPECT_TRUE(adapter.RegisterCopies().empty());
    for (int i = 0; i < 36; ++i) {
        EXPECT_EQ(srb.data()[i], 0x5E) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoCopyBack,
    ::testing::Values(NoCopyCase{"FailedRead", SCSIOP_READ, CMD_STATUS_WRITE_PROTECTED, true},
                      NoCopyCase{"UnlistedCodeRead", SCSIOP_READ, 0x55, true},
                      NoCopyCase{"ReadWithoutBounceBuffer", SCSIOP_READ, 0x00, false},
                      NoCopyCase{"DirectInquiry", SCSIOP_INQUIRY, 0x00, true},
                      NoCopyCase{"TestUnitReadyWithDataInFlag", SCSIOP_TEST_UNIT_READY, 0x00, true},
                      NoCopyCase{"StartStopWithDataInFlag", SCSIOP_START_STOP_UNIT, 0x00, true}),
    CaseName());

TEST_F(PollTest, WriteProtectedWriteReportsDataProtect)
{
    UseBounceBuffer();
    ext->MediaState[0] = MEDIA_PRESENT;
    TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, 512);
    srb.Cdb({SCSIOP_WRITE, 0, 0, 0, 0, 0, 0, 0, 1, 0}).Flags(SRB_FLAGS_DATA_OUT);
    adapter.StartIo(srb.get());
    FinishCommand(CMD_STATUS_WRITE_PROTECTED);
    EXPECT_EQ(srb->SrbStatus, 0x84);
    EXPECT_EQ(srb.sense()[2] & 0x0F, SCSI_SENSE_DATA_PROTECT);
    EXPECT_EQ(srb.sense()[12], SCSI_ADSENSE_WRITE_PROTECT);
    EXPECT_EQ(ext->MediaState[0], MEDIA_PRESENT);
}

// An abort lets go of the request; once the worker's mark is there the adapter is idle again
// instead of answering busy for ever.
TEST_F(PollTest, DroppedCommandReturnsTheAdapterToIdleOnceTheWorkerIsDone)
{
    TestSrb srb;
    SendTestUnitReady(srb);
    TestSrb abort(SRB_FUNCTION_ABORT_COMMAND);
    adapter.StartIo(abort.get());
    ASSERT_EQ(ext->CurrentSrb, nullptr);

    port.Advance(2000);
    EXPECT_TRUE(ext->CommandBusy) << "without the mark the poll keeps waiting";
    EXPECT_TRUE(adapter.TimerArmed());

    RunWorker(CMD_STATUS_SUCCESS);
    adapter.ClearLog();
    port.Advance(1500);
    EXPECT_TRUE(adapter.Notifications().empty()) << "no completion, no next request, no timer";
    EXPECT_FALSE(ext->CommandBusy);
    EXPECT_EQ(srb->SrbStatus, SRB_STATUS_PENDING) << "the dropped request is not completed";

    TestSrb next;
    SendTestUnitReady(next);
    FinishCommand(CMD_STATUS_SUCCESS);
    EXPECT_EQ(next->SrbStatus, SRB_STATUS_SUCCESS);
}

}  // namespace
}  // namespace bulkscsi::test
