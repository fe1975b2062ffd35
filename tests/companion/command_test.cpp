// One command record as a bulk-only exchange, transfer by transfer: the CBW, the data stage
// and the CSW, what a failed command's sense becomes, and how a stall, a bad CSW, a transfer
// error, a device that does not answer and a removal end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/runtime/virtual_time_scheduler.h"
#include "platform/kernel/model.h"
#include "tests/companion/companion_fixture.h"

namespace bulkscsi::test {
namespace {

using namespace std::chrono_literals;

const Bytes kTestUnitReady{0x00, 0, 0, 0, 0, 0};
const Bytes kRead1{0x28, 0, 0, 0, 0, 7, 0, 0, 1, 0};
const Bytes kWrite1{0x2A, 0, 0, 0, 0, 7, 0, 0, 1, 0};
const Bytes kInquiry{0x12, 0, 0, 0, 36, 0};

std::uint32_t Le32(const Bytes &bytes, std::size_t at)
{
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

using Story = std::vector<std::pair<USHORT, USBD_PIPE_HANDLE>>;
const std::pair<USHORT, USBD_PIPE_HANDLE> kCbwOut{kBulk, kBulkOutPipe};
const std::pair<USHORT, USBD_PIPE_HANDLE> kBulkIn{kBulk, kBulkInPipe};
const std::pair<USHORT, USBD_PIPE_HANDLE> kBulkOut{kBulk, kBulkOutPipe};
const std::pair<USHORT, USBD_PIPE_HANDLE> kResetIn{kResetPipe, kBulkInPipe};
const std::pair<USHORT, USBD_PIPE_HANDLE> kResetOut{kResetPipe, kBulkOutPipe};
const std::pair<USHORT, USBD_PIPE_HANDLE> kMassStorageReset{kClass, nullptr};

class CommandTest : public CompanionTest {
protected:
    void SetUp() override { ASSERT_EQ(Start(), STATUS_SUCCESS); }

    // A READ(10) sent from another thread, as the adapter's worker sends it; the bus holds its
    // data stage.
    std::thread ReadWhoseDataStageIsHeld()
    {
        Record(kRead1, CMD_FLAG_DATA_IN, 512);
        bus_->Queue({});
        Answer held;
        held.hold = true;
        bus_->Queue(held);
        return std::thread([this] { SendRecord(); });
    }

    void QueueSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq)
    {
        bus_->Queue({});  // the REQUEST SENSE CBW
        Bytes sense(18, 0);
        sense[0] = 0x70;
        sense[2] = key;
        sense[7] = 10;
        sense[12] = asc;
        sense[13] = ascq;
        bus_->Queue({USBD_STATUS_SUCCESS, sense});
        bus_->QueueCsw(0x00);
    }
};

TEST_F(CommandTest, ReadIsACbwTheDataInAndACsw)
{
    Record(kRead1, CMD_FLAG_DATA_IN, 512).Lun = 0;
    bus_->Queue({});
    bus_->Queue({USBD_STATUS_SUCCESS, Bytes(512, 0x5A)});
    bus_->QueueCsw(0x00);
    EXPECT_EQ(SendRecord(), STATUS_SUCCESS);
    EXPECT_EQ(DeviceStatus(), CMD_STATUS_SUCCESS);
    EXPECT_EQ(Urbs(), (Story{kCbwOut, kBulkIn, kBulkIn}));
    EXPECT_EQ(Data()[0], 0x5A);
    EXPECT_EQ(Data()[511], 0x5A);

    Bytes cbw = LastCbw();
    ASSERT_EQ(cbw.size(), 31u);
    EXPECT_EQ(Le32(cbw, 0), 0x43425355u) << "USBC";
    EXPECT_EQ(Le32(cbw, 8), 512u) << "the record's DataLength";
    EXPECT_EQ(cbw[12], 0x80) << "data in";
    EXPECT_EQ(cbw[13], 0) << "the unit";
    EXPECT_EQ(cbw[14], 10) << "the CDB's length";
    EXPECT_EQ(Bytes(cbw.begin() + 15, cbw.begin() + 25), kRead1);
    EXPECT_EQ(bus_->Seen()[1].length, 512u);
    EXPECT_EQ(bus_->Seen()[2].length, 13u);
}

TEST_F(CommandTest, EachCommandCarriesANewTag)
{
    std::uint32_t previous = 0;
    for (int i = 0; i < 3; ++i) {
        Record(kTestUnitReady, 0, 0);
        bus_->Queue({});
        bus_->QueueCsw(0x00);
        SendRecord();
        std::uint32_t tag = Le32(LastCbw(), 4);
        EXPECT_NE(tag, previous);
        previous = tag;
    }
}

TEST_F(CommandTest, DirectionComesFromTheRecordsFlags)
{
    struct Case {
        const char *name;
        Bytes cdb;
        ULONG flags;
        ULONG length;
        std::uint8_t cbwFlags;
        USBD_PIPE_HANDLE dataPipe;
    };
    for (const Case &c : {Case{"staged write", kWrite1, CMD_FLAG_DATA_OUT, 512, 0x00, kBulkOutPipe},
                          Case{"staged read", kRead1, CMD_FLAG_DATA_IN, 512, 0x80, kBulkInPipe},
                          Case{"direct INQUIRY", kInquiry, CMD_FLAG_DATA_IN | CMD_FLAG_DIRECT, 36, 0x80,
                               kBulkInPipe},
                          Case{"direct with the request's data-in flag", kInquiry, 0x40 | CMD_FLAG_DIRECT, 36,
                               0x80, kBulkInPipe},
                          Case{"direct with the request's data-out flag", kWrite1, 0x80 | CMD_FLAG_DIRECT, 512,
                               0x00, kBulkOutPipe},
                          Case{"no data", kTestUnitReady, 0, 0, 0x00, nullptr}}) {
        SCOPED_TRACE(c.name);
        bus_->ForgetSeen();
        Record(c.cdb, c.flags, c.length);
        bus_->Queue({});
        if (c.length != 0) {
            bus_->Queue({USBD_STATUS_SUCCESS, Bytes(c.length, 1)});
        }
        bus_->QueueCsw(0x00);
        EXPECT_EQ(SendRecord(), STATUS_SUCCESS);
        EXPECT_EQ(LastCbw()[12], c.cbwFlags);
        std::vector<SeenUrb> seen = bus_->Seen();
        ASSERT_EQ(seen.size(), c.length != 0 ? 3u : 2u);
        if (c.length != 0) {
            EXPECT_EQ(seen[1].pipe, c.dataPipe);
            EXPECT_EQ(seen[1].length, c.length);
        }
    }
}

TEST_F(CommandTest, WriteSendsTheRecordsBuffer)
{
    Record(kWrite1, CMD_FLAG_DATA_OUT, 512);
    for (int i = 0; i < 512; ++i) {
        Data()[i] = static_cast<UCHAR>(i);
    }
    bus_->Queue({});
    bus_->Queue({});
    bus_->QueueCsw(0x00);
    EXPECT_EQ(SendRecord(), STATUS_SUCCESS);
    std::vector<SeenUrb> seen = bus_->Seen();
    ASSERT_EQ(seen.size(), 3u);
    ASSERT_EQ(seen[1].sent.size(), 512u);
    EXPECT_EQ(seen[1].sent[300], static_cast<std::uint8_t>(300));
}

// The CSW's IN transfer is queued while the data stage is still on its way (BOT lets the status
// stage wait behind the data stage), so that it goes as soon as the data has; a stalled data
// stage then has its pipe cleared, and the CSW the device answered counts, or is read anew.
TEST_F(CommandTest, TheCswReadIsQueuedBehindTheDataStage)
{
    const struct {
        const char *name;
        Bytes cdb;
        ULONG flags;
        USBD_STATUS dataEnds;
        bool cswHeld;  // the device has not answered the queued read when the data stage ends
        Story story;
        UCHAR code;
    } cases[] = {
        {"data taken", kWrite1, CMD_FLAG_DATA_OUT, USBD_STATUS_SUCCESS, false, {kCbwOut, kBulkOut, kBulkIn},
         CMD_STATUS_SUCCESS},
        // The device took none of the data: a staged write short of its length. The CSW it
        // answered counts; one it has not answered is aborted and read anew.
        {"data-out stage stalled", kWrite1, CMD_FLAG_DATA_OUT, USBD_STATUS_STALL_PID, false,
         {kCbwOut, kBulkOut, kBulkIn, kResetOut}, CMD_STATUS_HARDWARE_ERROR},
        {"data-out stage stalled, CSW not answered", kWrite1, CMD_FLAG_DATA_OUT, USBD_STATUS_STALL_PID, true,
         {kCbwOut, kBulkOut, kBulkIn, {kAbortPipe, kBulkInPipe}, kResetOut, kBulkIn}, CMD_STATUS_HARDWARE_ERROR},
        // On the same pipe the read waits its turn, and the device answers it after the data.
        {"data sent", kInquiry, CMD_FLAG_DIRECT, USBD_STATUS_SUCCESS, false, {kCbwOut, kBulkIn, kBulkIn},
         CMD_STATUS_SUCCESS},
        // The stall halts the pipe: the queued read ends without reaching the device, the pipe is
        // cleared and the CSW read once.
        {"data-in stage stalled", kInquiry, CMD_FLAG_DIRECT, USBD_STATUS_STALL_PID, false,
         {kCbwOut, kBulkIn, kBulkIn, kResetIn, kBulkIn}, CMD_STATUS_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bus_->ForgetSeen();
        Record(c.cdb, c.flags, 512);
        bus_->Queue({});
        Answer held;
        held.hold = true;
        bus_->Queue(held);
        if (c.cswHeld) {
            bus_->Queue(held);
        }
        bus_->QueueCsw(0x00);
        std::thread adapter([this] { SendRecord(); });
        const std::size_t holding = c.cswHeld ? 2 : 1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((bus_->Seen().size() < 3 || bus_->Held() < holding) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_EQ(bus_->Held(), holding) << "the data stage is still on its way";
        EXPECT_EQ(Urbs(), (Story(c.story.begin(), c.story.begin() + 3)));
        ASSERT_TRUE(bus_->Release(c.dataEnds));
        adapter.join();
        EXPECT_EQ(DeviceStatus(), c.code);
        EXPECT_EQ(Urbs(), c.story);
    }
}

// A failed CSW is followed by REQUEST SENSE on the same unit; its sense becomes the code.
TEST_F(CommandTest, FailedCommandIsExplainedByRequestSense)
{
    struct Case {
        std::uint8_t key, asc, ascq;
        UCHAR code;
    };
    for (Case c : {Case{0x02, 0x3A, 0x00, CMD_STATUS_NO_MEDIUM}, Case{0x02, 0x3A, 0x02, CMD_STATUS_NO_MEDIUM},
                   Case{0x02, 0x04, 0x01, CMD_STATUS_BECOMING_READY}, Case{0x02, 0x04, 0x02, CMD_STATUS_HARDWARE_ERROR},
                   Case{0x06, 0x28, 0x00, CMD_STATUS_MEDIUM_CHANGED}, Case{0x06, 0x29, 0x00, CMD_STATUS_MEDIUM_CHANGED},
                   Case{0x07, 0x27, 0x00, CMD_STATUS_WRITE_PROTECTED}, Case{0x03, 0x11, 0x00, CMD_STATUS_MEDIUM_ERROR},
                   // A unit the device does not have yet, or an empty drive that says so.
                   Case{0x05, 0x25, 0x00, CMD_STATUS_NO_MEDIUM},
                   Case{0x05, 0x24, 0x00, CMD_STATUS_HARDWARE_ERROR}, Case{0x04, 0x44, 0x00, CMD_STATUS_HARDWARE_ERROR},
                   Case{0x00, 0x00, 0x00, CMD_STATUS_HARDWARE_ERROR}}) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.key) << "/" << int(c.asc) << "/" << int(c.ascq));
        bus_->ForgetSeen();
        Record(kTestUnitReady, 0, 0).Lun = 1;
        bus_->AnswerMaxLun(1);
        Extension()->MaxLun = 1;
        bus_->Queue({});
        bus_->QueueCsw(0x01);
        QueueSense(c.key, c.asc, c.ascq);
        EXPECT_EQ(SendRecord(), c.code == CMD_STATUS_HARDWARE_ERROR ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
        EXPECT_EQ(DeviceStatus(), c.code);
        Bytes cbw = LastCbw();
        EXPECT_EQ(cbw[15], 0x03) << "REQUEST SENSE";
        EXPECT_EQ(cbw[13], 1) << "to the same unit";
        EXPECT_EQ(Le32(cbw, 8), 18u);
    }
}

TEST_F(CommandTest, StalledDataStageIsClearedAndTheCswRead)
{
    Record(kRead1, CMD_FLAG_DATA_IN, 512);
    bus_->Queue({});
    bus_->Queue({USBD_STATUS_STALL_PID});
    bus_->QueueCsw(0x01, 512);
    QueueSense(0x03, 0x11, 0x00);
    SendRecord();
    EXPECT_EQ(DeviceStatus(), CMD_STATUS_MEDIUM_ERROR);
    Story story = Urbs();
    ASSERT_GE(story.size(), 4u);
    EXPECT_EQ(Story(story.begin(), story.begin() + 4), (Story{kCbwOut, kBulkIn, kResetIn, kBulkIn}));
}

TEST_F(CommandTest, StalledCswIsClearedAndReadOnceMore)
{
    Record(kTestUnitReady, 0, 0);
    bus_->Queue({});
    bus_->Queue({USBD_STATUS_STALL_PID});
    bus_->QueueCsw(0x00);
    EXPECT_EQ(SendRecord(), STATUS_SUCCESS);
    EXPECT_EQ(DeviceStatus(), CMD_STATUS_SUCCESS);
    EXPECT_EQ(Urbs(), (Story{kCbwOut, kBulkIn, kResetIn, kBulkIn}));
}

// Each of these ends in a reset recovery (BOT 5.3.4) and a hardware error.
TEST_F(CommandTest, ExchangesThatGoWrongEndInResetRecoveryAndHardwareError)
{
    auto csw = [](std::uint32_t signature, std::uint32_t tagOffset, std::uint8_t status, std::uint32_t residue) {
        Bytes bytes(13, 0);
        for (int i = 0; i < 4; ++i) {
            bytes[i] = static_cast<std::uint8_t>(signature >> (8 * i));
            bytes[8 + i] = static_cast<std::uint8_t>(residue >> (8 * i));
        }
        bytes[4] = static_cast<std::uint8_t>(tagOffset);
        bytes[12] = status;
        return bytes;
    };
    struct Case {
        const char *name;
        std::vector<Answer> answers;  // after the CBW's
        Story before;                 // what precedes the recovery
    };
    std::vector<Case> cases{
        {"CBW refused", {}, {kCbwOut}},
        {"transfer error in the data stage", {{USBD_STATUS_XACT_ERROR, {}}}, {kCbwOut, kBulkIn}},
        {"bad CSW signature", {{}, {USBD_STATUS_SUCCESS, csw(0x12345678, 0, 0, 0)}}, {kCbwOut, kBulkIn, kBulkIn}},
        {"CSW of another command", {{}, {USBD_STATUS_SUCCESS, csw(0x53425355, 0xEE, 0, 0)}},
         {kCbwOut, kBulkIn, kBulkIn}},
        {"short CSW", {{}, {USBD_STATUS_SUCCESS, Bytes(12, 0x55)}}, {kCbwOut, kBulkIn, kBulkIn}},
        {"CSW stalled twice", {{}, {USBD_STATUS_STALL_PID}, {USBD_STATUS_STALL_PID}},
         {kCbwOut, kBulkIn, kBulkIn, kResetIn, kBulkIn, kResetIn}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bus_->ForgetSeen();
        Record(kRead1, CMD_FLAG_DATA_IN, 512);
        bus_->Queue({c.before.size() == 1 ? USBD_STATUS_STALL_PID : USBD_STATUS_SUCCESS, {}});
        for (const Answer &answer : c.answers) {
            bus_->Queue(answer);
        }
        EXPECT_EQ(SendRecord(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(DeviceStatus(), CMD_STATUS_HARDWARE_ERROR);
        Story expected = c.before;
        expected.insert(expected.end(), {kMassStorageReset, kResetIn, kResetOut});
        EXPECT_EQ(Urbs(), expected);
        EXPECT_EQ(bus_->Seen()[c.before.size()].request, 0xFF) << "Bulk-Only Mass Storage Reset";
    }
}

TEST_F(CommandTest, PhaseErrorOrAResidueBeyondTheLengthIsNoAnswer)
{
    struct Case {
        const char *name;
        std::uint8_t status;
        std::uint32_t residue;
    };
    for (Case c : {Case{"phase error", 0x02, 0}, Case{"status 3", 0x03, 0}, Case{"residue 513", 0x00, 513}}) {
        SCOPED_TRACE(c.name);
        bus_->ForgetSeen();
        Record(kRead1, CMD_FLAG_DATA_IN, 512);
        bus_->Queue({});
        bus_->Queue({USBD_STATUS_SUCCESS, Bytes(512, 0)});
        bus_->QueueCsw(c.status, c.residue);
        SendRecord();
        EXPECT_EQ(DeviceStatus(), CMD_STATUS_HARDWARE_ERROR);
        Story story = Urbs();
        ASSERT_EQ(story.size(), 6u);
        EXPECT_EQ(story[3], kMassStorageReset);
    }
}

// What the bus moved counts beside the CSW's residue, and the larger of the two is the residue
// (BOT 6.7.2 and 6.7.3, the host's side). A staged READ(10) or WRITE(10), or a direct data-out
// command, that moved less than its length has lost data and is never success; a direct data-in
// command may answer short, and what the device did not send then reads as zeros.
TEST_F(CommandTest, ShortTransferIsSuccessOnlyForADirectDataInCommand)
{
    struct Case {
        const char *name;
        Bytes cdb;
        ULONG flags;
        ULONG length;
        Answer data;
        std::uint32_t residue;  // the CSW's
        UCHAR code;
    };
    auto tookOnly = [](ULONG taken) {
        Answer stalled{USBD_STATUS_STALL_PID};
        stalled.taken = taken;
        return stalled;
    };
    const ULONG directIn = CMD_FLAG_DIRECT | CMD_FLAG_DATA_IN;
    const std::vector<Case> cases{
        {"staged READ(10): 5 of 31,232 bytes, residue 0", Read10(7, 61), CMD_FLAG_DATA_IN, 31232,
         {USBD_STATUS_SUCCESS, Bytes(5, 1)}, 0, CMD_STATUS_HARDWARE_ERROR},
        {"staged READ(10): every byte, but residue 476", kRead1, CMD_FLAG_DATA_IN, 512,
         {USBD_STATUS_SUCCESS, Bytes(512, 1)}, 476, CMD_STATUS_HARDWARE_ERROR},
        {"staged WRITE(10): stall after 42,496 of 54,784 bytes, residue 0", Write10(7, 107), CMD_FLAG_DATA_OUT,
         54784, tookOnly(42496), 0, CMD_STATUS_HARDWARE_ERROR},
        {"staged WRITE(10): every byte, but residue 512", kWrite1, CMD_FLAG_DATA_OUT, 512, {}, 512,
         CMD_STATUS_HARDWARE_ERROR},
        {"direct data-out: stall at once, residue 0", kWrite1, CMD_FLAG_DIRECT | 0x80, 512, tookOnly(0), 0,
         CMD_STATUS_HARDWARE_ERROR},
        {"INQUIRY(255) answered with 36 bytes, residue 0", {0x12, 0, 0, 0, 255, 0}, directIn, 255,
         {USBD_STATUS_SUCCESS, Bytes(36, 1)}, 0, CMD_STATUS_SUCCESS},
        {"INQUIRY into 512 answered with 36 bytes, residue 476", kInquiry, directIn, 512,
         {USBD_STATUS_SUCCESS, Bytes(36, 1)}, 476, CMD_STATUS_SUCCESS},
        {"READ CAPACITY into 511 answered with 8 bytes", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, directIn, 511,
         {USBD_STATUS_SUCCESS, Bytes(8, 1)}, 0, CMD_STATUS_SUCCESS},
        {"MODE SENSE(6) of 192 answered with 4 bytes", {0x1A, 0, 0x3F, 0, 192, 0}, directIn, 192,
         {USBD_STATUS_SUCCESS, Bytes(4, 1)}, 188, CMD_STATUS_SUCCESS},
        {"REQUEST SENSE of 255 with the request's data-in flag, 18 bytes", {0x03, 0, 0, 0, 255, 0},
         CMD_FLAG_DIRECT | 0x40, 255, {USBD_STATUS_SUCCESS, Bytes(18, 1)}, 0, CMD_STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Record(c.cdb, c.flags, c.length);
        std::fill_n(Data(), c.length + 1, 0xA5);
        bus_->Queue({});
        bus_->Queue(c.data);
        bus_->QueueCsw(0x00, c.residue);
        EXPECT_EQ(SendRecord(), c.code == CMD_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
        EXPECT_EQ(DeviceStatus(), c.code);
        if (c.code == CMD_STATUS_SUCCESS) {
            const auto sent = static_cast<std::ptrdiff_t>(c.data.data.size());
            EXPECT_EQ(std::count(Data(), Data() + sent, 1), sent) << "what the device sent";
            EXPECT_EQ(std::count(Data() + sent, Data() + c.length, 0), static_cast<std::ptrdiff_t>(c.length) - sent)
                << "what it did not send is cleared";
        }
        EXPECT_EQ(Data()[c.length], 0xA5) << "nothing past the length is touched";
    }
}

TEST_F(CommandTest, RecordsTheDeviceCannotTakeAreRefusedWithoutReachingTheBus)
{
    struct Case {
        const char *name;
        UCHAR lun;
        UCHAR cdbLength;
    };
    for (Case c : {Case{"unit beyond GET MAX LUN", 1, 6}, Case{"no CDB", 0, 0}, Case{"CDB of 17 bytes", 0, 17}}) {
        SCOPED_TRACE(c.name);
        USB_COMMAND_BLOCK &record = Record(kTestUnitReady, 0, 0);
        record.Lun = c.lun;
        record.CdbLength = c.cdbLength;
        EXPECT_EQ(SendRecord(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(DeviceStatus(), CMD_STATUS_HARDWARE_ERROR);
        EXPECT_TRUE(bus_->Seen().empty());
    }
    EXPECT_EQ(Request(IOCTL_BULK_SEND_COMMAND, nullptr), STATUS_INVALID_PARAMETER);
}

// A device that never finishes a transfer: the companion's own time-out aborts the pipe, the
// transfer ends cancelled, and the exchange ends in a reset recovery.
TEST_F(CommandTest, TransferThatDoesNotEndInTimeIsAbortedAfterFiveSeconds)
{
    standin::VirtualTimeScheduler clock;
    standin::UseWaitClock(&clock);
    std::thread adapter = ReadWhoseDataStageIsHeld();
    while (standin::BlockedWaits() == 0) {
        std::this_thread::yield();
    }
    clock.AdvanceBy(4999ms);
    EXPECT_EQ(bus_->Held(), 1u) << "still waiting";
    clock.AdvanceBy(1ms);
    adapter.join();
    standin::UseWaitClock(nullptr);
    EXPECT_EQ(DeviceStatus(), CMD_STATUS_HARDWARE_ERROR);
    EXPECT_EQ(Urbs(), (Story{kCbwOut, kBulkIn, kBulkIn, {kAbortPipe, kBulkInPipe}, kMassStorageReset, kResetIn,
                             kResetOut}))
        << "the abort ends the CSW read queued behind the data stage too";
}

// The device is pulled out in the middle of a command: the bus ends the transfer, the command
// ends with a hardware error and no reset recovery, and removal waits for it.
TEST_F(CommandTest, RemovalDuringACommandEndsItWithAHardwareError)
{
    std::thread adapter = ReadWhoseDataStageIsHeld();
    while (bus_->Seen().size() < 3) {  // the data stage, and the CSW read queued behind it
        std::this_thread::yield();
    }
    standin::SendPnpRequest(bus_->Pdo(), IRP_MN_SURPRISE_REMOVAL);
    bus_->Release(USBD_STATUS_DEVICE_GONE);
    adapter.join();
    Unplug();
    EXPECT_EQ(DeviceStatus(), CMD_STATUS_HARDWARE_ERROR);
    EXPECT_EQ(Urbs(), (Story{kCbwOut, kBulkIn, kBulkIn})) << "no recovery for a device that is gone";
}

}  // namespace
}  // namespace bulkscsi::test
