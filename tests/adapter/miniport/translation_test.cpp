// Command translation: which commands are answered at once, what the record carries for each
// queued one, the bounce-buffer staging and the page-chunked copy.
#include <numeric>
#include <string>

#include "scsitext/operation_name.h"
#include "platform/kernel/model.h"
#include "tests/adapter/miniport/command_fixture.h"
#include "adapter/usbbridge/usbbridge.h"

namespace bulkscsi::test {
namespace {

// A request passed to StartIo ends in one of two states here, and each has a helper that checks it
// completely: answered at once, or queued for the worker. Both helpers compare the adapter's whole
// notification log, so a test that sends several requests must clear the log between them.
class TranslationTest : public CommandTest {
protected:
    // Nothing went to the device: no busy adapter, no timer, no work, a completed request.
    void ExpectAnsweredAtOnce(const TestSrb &srb, UCHAR status)
    {
        EXPECT_EQ(srb->SrbStatus, status);
        EXPECT_FALSE(ext->CommandBusy);
        EXPECT_FALSE(adapter.TimerArmed());
        EXPECT_TRUE(standin::QueuedWorkItems().empty());
        EXPECT_EQ(ext->CurrentSrb, nullptr);
        // The order matters as well as the content: the request is completed before the port
        // driver is asked for the next one.
        EXPECT_EQ(Types(adapter.Notifications()),
                  (std::vector<SCSI_NOTIFICATION_TYPE>{RequestComplete, NextRequest}));
    }

    // The command went out: pending, the poll armed at 2000 microseconds, one work item.
    void ExpectQueued(const TestSrb &srb)
    {
        EXPECT_EQ(ext->CurrentSrb, srb.get());
        EXPECT_TRUE(ext->CommandBusy);
        auto log = adapter.Notifications();
        ASSERT_EQ(log.size(), 1u) << "a pending request is neither completed nor followed";
        EXPECT_EQ(log[0].type, RequestTimerCall);
        EXPECT_EQ(log[0].timer, &IdeInterrupt);
        EXPECT_EQ(log[0].microseconds, 2000u);
        auto queued = standin::QueuedWorkItems();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].queue, DelayedWorkQueue);
        EXPECT_EQ(queued[0].item->WorkerRoutine, &UsbTask);
        auto *context = static_cast<USB_WORK_CONTEXT *>(queued[0].item->Parameter);
        // The work item is embedded in its context, so a single pool block carries both. The
        // worker gets the context as its parameter and reaches the adapter through it.
        EXPECT_EQ(&context->WorkItem, queued[0].item);
        EXPECT_EQ(context->Adapter, ext);
        auto block = standin::FindPoolBlock(context);
        ASSERT_TRUE(block.has_value());
        EXPECT_EQ(block->tag, 0x206D6457u);
        EXPECT_EQ(block->type, NonPagedPool);
    }
};

// Describes a request and the record it must turn into. When direct is false, the record must
// carry a zero address and a zero length even if the request has a buffer.
struct QueuedCase {
    const char *name;
    UCHAR opcode;
    ULONG srbFlags;
    ULONG dataBytes;
    ULONG recordFlags;
    bool direct;  // DataBuffer is the request's own buffer
};

class QueuedCommand : public TranslationTest, public ::testing::WithParamInterface<QueuedCase> {};

TEST_P(QueuedCommand, FillsTheRecordAndQueuesIt)
{
    const auto &c = GetParam();
    // Unit numbers start at zero, so a count of one is the smallest that lets unit 0 through the
    // commands that check the unit.
    ext->LunCount = 1;
    TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, c.dataBytes);
    srb.Cdb({c.opcode, 0x11, 0x22, 0x33, 0x44, 0x55}).Flags(c.srbFlags);
    srb->Cdb[6] = 0x99;  // beyond CdbLength: must not reach the record

    EXPECT_TRUE(adapter.StartIo(srb.get()));

    ExpectQueued(srb);
    const USB_COMMAND_BLOCK &record = ext->Command;
    EXPECT_EQ(record.Lun, 0);
    EXPECT_EQ(record.CdbLength, 6);
    // The ten bytes after the six given ones are zero. The 0x99 planted at index 6 would show up
    // here if the copy went by the array's size and not by CdbLength.
    const UCHAR cdb[16] = {c.opcode, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(0, std::memcmp(record.Cdb, cdb, 16));
    EXPECT_EQ(record.Reserved[0], 0);
    EXPECT_EQ(record.Reserved[1], 0);
    EXPECT_EQ(record.Flags, c.recordFlags);
    EXPECT_EQ(record.DataBuffer, c.direct ? Address(srb->DataBuffer) : 0u);
    EXPECT_EQ(record.DataLength, c.direct ? c.dataBytes : 0u);
    EXPECT_EQ(record.Status, 0u);
}

// Request Sense and Medium Removal pass on the request's own flags without 0x8000 and with 0x10
// added: 0x8002 becomes 0x12, and SRB_FLAGS_DATA_IN (0x40) becomes 0x50. Inquiry and the other
// direct reads carry 0x12 although their requests also say 0x40. Test Unit Ready carries no flags
// and no data, even when its request has an 8-byte buffer.
INSTANTIATE_TEST_SUITE_P(
    CommandTable, QueuedCommand,
    ::testing::Values(
        QueuedCase{"TestUnitReady", SCSIOP_TEST_UNIT_READY, SRB_FLAGS_DATA_IN, 8, 0, false},
        QueuedCase{"StartStopUnit", SCSIOP_START_STOP_UNIT, 0, 0, 0, false},
        QueuedCase{"RequestSense", SCSIOP_REQUEST_SENSE, SRB_FLAGS_DATA_IN, 18, 0x50, true},
        QueuedCase{"RequestSenseDoneBitCleared", SCSIOP_REQUEST_SENSE, SRB_FLAGS_DATA_IN | 0x8000,
                   18, 0x50, true},
        QueuedCase{"MediumRemoval", SCSIOP_MEDIUM_REMOVAL, 0, 0, 0x10, true},
        QueuedCase{"MediumRemovalDoneBitCleared", SCSIOP_MEDIUM_REMOVAL, 0x8002, 0, 0x12, true},
        QueuedCase{"Inquiry", SCSIOP_INQUIRY, SRB_FLAGS_DATA_IN, 36, 0x12, true},
        QueuedCase{"ModeSense6", SCSIOP_MODE_SENSE, SRB_FLAGS_DATA_IN, 192, 0x12, true},
        QueuedCase{"ReadCapacity", SCSIOP_READ_CAPACITY, SRB_FLAGS_DATA_IN, 8, 0x12, true},
        QueuedCase{"ReadToc", SCSIOP_READ_TOC, SRB_FLAGS_DATA_IN, 12, 0x12, true},
        QueuedCase{"ModeSense10", SCSIOP_MODE_SENSE10, SRB_FLAGS_DATA_IN, 192, 0x12, true},
        QueuedCase{"SynchronizeCache", SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0x10, false},
        // A buffer the request should not have carries nothing to or from the device.
        QueuedCase{"SynchronizeCacheWithABuffer", SCSIOP_SYNCHRONIZE_CACHE, SRB_FLAGS_DATA_OUT,
                   512, 0x10, false}),
    CaseName());

struct ImmediateCase {
    const char *name;
    UCHAR opcode;
    UCHAR lun;
    UCHAR lunCount;
    UCHAR media;
    UCHAR status;
};

class ImmediateCommand : public TranslationTest,
                         public ::testing::WithParamInterface<ImmediateCase> {};

TEST_P(ImmediateCommand, IsAnsweredWithoutGoingToTheDevice)
{
    const auto &c = GetParam();
    ext->LunCount = c.lunCount;
    // The modulo keeps the test's own write inside the array for units that have no slot: with
    // four slots, unit 255 writes to slot 3.
    ext->MediaState[c.lun % MEDIA_STATE_SLOTS] = c.media;
    TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, 512);
    // Every opcode gets the same ten-byte block with a block count of 1, which matches the
    // 512-byte buffer.
    srb.Cdb({c.opcode, 0, 0, 0, 0, 0, 0, 0, 1, 0}).Lun(c.lun);
    EXPECT_TRUE(adapter.StartIo(srb.get()));
    ExpectAnsweredAtOnce(srb, c.status);
}

// 0x0A is a selection timeout, the answer for a unit that does not exist: with a LunCount of 1,
// unit 1 is already out of range. 0x06 is an invalid request, given for opcodes that are not
// translated, and 0x84 is an error with valid sense data. Verify succeeds with or without a
// medium, yet a unit beyond the slots is still refused.
INSTANTIATE_TEST_SUITE_P(
    CommandTable, ImmediateCommand,
    ::testing::Values(
        ImmediateCase{"InquiryAtLunCount", SCSIOP_INQUIRY, 1, 1, MEDIA_PRESENT, 0x0A},
        ImmediateCase{"InquiryWithoutUnits", SCSIOP_INQUIRY, 0, 0, MEDIA_PRESENT, 0x0A},
        ImmediateCase{"ModeSenseAboveLunCount", SCSIOP_MODE_SENSE, 2, 1, MEDIA_PRESENT, 0x0A},
        ImmediateCase{"ReadTocAtLunCount", SCSIOP_READ_TOC, 1, 1, MEDIA_PRESENT, 0x0A},
        ImmediateCase{"ModeSense10AtLunCount", SCSIOP_MODE_SENSE10, 3, 3, MEDIA_PRESENT, 0x0A},
        ImmediateCase{"ReadWithoutMedium", SCSIOP_READ, 0, 1, MEDIA_ABSENT, 0x84},
        ImmediateCase{"WriteWithoutMedium", SCSIOP_WRITE, 0, 1, MEDIA_ABSENT, 0x84},
        ImmediateCase{"VerifyWithoutMedium", SCSIOP_VERIFY, 0, 1, MEDIA_ABSENT, 0x01},
        ImmediateCase{"VerifyWithMedium", SCSIOP_VERIFY, 0, 1, MEDIA_PRESENT, 0x01},
        ImmediateCase{"SynchronizeCacheAtLunCount", SCSIOP_SYNCHRONIZE_CACHE, 1, 1, MEDIA_PRESENT,
                      0x0A},
        ImmediateCase{"SynchronizeCache16", 0x91, 0, 1, MEDIA_PRESENT, 0x06},
        ImmediateCase{"Read12", 0xA8, 0, 1, MEDIA_PRESENT, 0x06},
        ImmediateCase{"ModeSelect", SCSIOP_MODE_SELECT, 0, 1, MEDIA_PRESENT, 0x06},
        // Units beyond the four medium-state slots do not exist, whatever the device says.
        ImmediateCase{"TestUnitReadyLun4", SCSIOP_TEST_UNIT_READY, 4, 8, MEDIA_PRESENT, 0x0A},
        ImmediateCase{"InquiryLun5", SCSIOP_INQUIRY, 5, 8, MEDIA_PRESENT, 0x0A},
        ImmediateCase{"ReadLun7", SCSIOP_READ, 7, 8, MEDIA_PRESENT, 0x0A},
        ImmediateCase{"VerifyLun255", SCSIOP_VERIFY, 255, 255, MEDIA_PRESENT, 0x0A}),
    CaseName());

TEST_F(TranslationTest, ReadWithoutMediumCarriesNotReadySense)
{
    // Sets neither the unit count nor the medium state, so it relies on the fixture's starting
    // state counting as "no medium".
    TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, 512);
    srb.Cdb({SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 1, 0});
    adapter.StartIo(srb.get());
    EXPECT_EQ(srb->ScsiStatus, SCSISTAT_CHECK_CONDITION);
    // Only the low nibble is the sense key; MapError keeps whatever the high nibble held.
    EXPECT_EQ(srb.sense()[2] & 0x0F, SCSI_SENSE_NOT_READY);
    EXPECT_EQ(srb.sense()[12], SCSI_ADSENSE_NO_MEDIA_IN_DEVICE);
}

TEST_F(TranslationTest, UnitCommandsWithoutUnitCheckGoOutForAnyLowUnit)
{
    // With no units reported, a check against LunCount would refuse unit 3. Both opcodes must go
    // out anyway, and 3 is the last unit that has a medium-state slot.
    ext->LunCount = 0;
    for (UCHAR opcode : {SCSIOP_TEST_UNIT_READY, SCSIOP_READ_CAPACITY}) {
        SCOPED_TRACE(scsitext::OperationName(opcode));
        adapter.ClearLog();
        TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, 8);
        srb.Cdb({opcode, 0, 0, 0, 0, 0}).Lun(3);
        adapter.StartIo(srb.get());
        ExpectQueued(srb);
        EXPECT_EQ(ext->Command.Lun, 3);
        // Has to finish before the next pass: the adapter would otherwise still be busy and refuse
        // the next request, and CurrentSrb would point to a request that has gone out of scope.
        FinishCommand(CMD_STATUS_SUCCESS);
    }
}

TEST_F(TranslationTest, OversizedCdbIsRefusedBeforeAnythingIsCopied)
{
    // A fill pattern over the whole record makes a write to any byte visible. The length of 17 is
    // one more than the record's 16 command bytes.
    std::memset(&ext->Command, 0x3C, sizeof(ext->Command));
    TestSrb srb;
    srb.Cdb({SCSIOP_TEST_UNIT_READY});
    srb->CdbLength = 17;
    EXPECT_TRUE(adapter.StartIo(srb.get()));
    ExpectAnsweredAtOnce(srb, SRB_STATUS_INVALID_REQUEST);
    for (size_t i = 0; i < sizeof(ext->Command); ++i) {
        EXPECT_EQ(reinterpret_cast<UCHAR *>(&ext->Command)[i], 0x3C) << "record byte " << i;
    }
}

TEST_F(TranslationTest, OpcodeIsTheFirstCdbByteEvenWithoutCdbLength)
{
    TestSrb srb;
    srb.Cdb({SCSIOP_TEST_UNIT_READY, 0xAA, 0xBB});
    // Set after Cdb(), which fills in the length itself. With a length of 0 nothing is copied, so
    // the record holds sixteen zeros although the opcode byte still selected the command.
    srb->CdbLength = 0;
    adapter.StartIo(srb.get());
    ExpectQueued(srb);
    const UCHAR zero[16] = {};
    EXPECT_EQ(0, std::memcmp(ext->Command.Cdb, zero, 16));
}

TEST_F(TranslationTest, BusyRefusalLeavesTheRecordAsTheOutstandingCommandLeftIt)
{
    // Stands for a command already out. The record then belongs to that command until it finishes,
    // so a refused request must not touch it.
    ext->CommandBusy = TRUE;
    std::memset(&ext->Command, 0x6B, sizeof(ext->Command));
    TestSrb srb;
    srb.Cdb({SCSIOP_INQUIRY, 0, 0, 0, 36, 0});
    adapter.StartIo(srb.get());
    EXPECT_EQ(srb->SrbStatus, SRB_STATUS_BUSY);
    for (size_t i = 0; i < sizeof(ext->Command); ++i) {
        EXPECT_EQ(reinterpret_cast<UCHAR *>(&ext->Command)[i], 0x6B) << "record byte " << i;
    }
    // Cleared by hand, since no real command is out that could finish and clear it.
    ext->CommandBusy = FALSE;
}

// Without a work context nothing could ever carry the command: the request goes back busy,
// so the port driver retries it, and the adapter stays idle.
TEST_F(TranslationTest, WorkContextShortageAnswersBusyAndSignalsTheEvent)
{
    // The find routine does not run in this test, so the event is initialised here. It starts
    // unsignalled, which makes the state of 1 at the end proof that StartIo signalled it.
    KeInitializeEvent(&ext->CommandEvent, SynchronizationEvent, FALSE);
    // Only blocks of the work context's size fail, which aims the shortage at the step after the
    // request has been accepted.
    standin::FailAllocationsOfSize(sizeof(USB_WORK_CONTEXT));
    TestSrb srb;
    srb.Cdb({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0});
    EXPECT_TRUE(adapter.StartIo(srb.get()));
    ExpectAnsweredAtOnce(srb, SRB_STATUS_BUSY);
    EXPECT_EQ(KeReadStateEvent(&ext->CommandEvent), 1);
}

// The record carries 32-bit addresses: a buffer the companion could not address is refused,
// never truncated. Only a host with wider pointers can hand the driver such a buffer.
TEST_F(TranslationTest, BufferAbove4GiBIsRefusedWithoutBeingSent)
{
    if (sizeof(void *) == 4) {
        GTEST_SKIP() << "every i386 address fits the record";
    }
    ext->LunCount = 1;
    std::vector<UCHAR> ordinaryHeap(36);
    // Where the heap lies depends on the host, so the test first checks that the address really
    // needs more than 32 bits and skips if it does not.
    if (reinterpret_cast<uintptr_t>(ordinaryHeap.data()) <= 0xFFFFFFFFu) {
        GTEST_SKIP() << "this heap lies below 4 GiB";
    }
    TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, 36);
    srb.Cdb({SCSIOP_INQUIRY, 0, 0, 0, 36, 0}).Flags(SRB_FLAGS_DATA_IN);
    // Replaces only the pointer. Unit, length and flags stay valid, so the address is the one
    // thing left to refuse.
    srb->DataBuffer = ordinaryHeap.data();
    adapter.StartIo(srb.get());
    ExpectAnsweredAtOnce(srb, SRB_STATUS_INVALID_REQUEST);
}

// Reads and writes.

TEST_F(TranslationTest, ReadStagesIntoTheBounceBuffer)
{
    UseBounceBuffer();
    // A medium marked as changed does not stop a read; it is staged and sent like any other.
    ext->MediaState[0] = MEDIA_CHANGED;
    // The command block is the same for each size, with a block count of 0x80 (128 * 512 = 65536).
    // The record's length must therefore come from the request, even for 1 and 513 bytes, which
    // are not whole sectors.
    for (ULONG bytes : {1u, 512u, 513u, 65536u}) {
        SCOPED_TRACE("bytes " + std::to_string(bytes));
        TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, bytes);
        srb.Cdb({SCSIOP_READ, 0, 0, 0, 0x10, 0, 0, 0, 0x80, 0}).Flags(SRB_FLAGS_DATA_IN);
        adapter.StartIo(srb.get());
        ExpectQueued(srb);
        EXPECT_EQ(ext->Command.Flags, static_cast<ULONG>(CMD_FLAG_DATA_IN));
        EXPECT_EQ(ext->Command.DataBuffer, Address(ext->BounceBuffer));
        EXPECT_EQ(ext->Command.DataLength, bytes);
        EXPECT_EQ(ext->Command.Cdb[4], 0x10) << "the block address travels as given";
        EXPECT_EQ(ext->Command.Cdb[8], 0x80) << "the block count travels as given";
        FinishCommand(CMD_STATUS_SUCCESS);
        adapter.ClearLog();
    }
}

TEST_F(TranslationTest, ReadWithoutDataIsDoneAtOnce)
{
    // The medium is present, so the success comes from the empty transfer and not from the medium
    // check.
    ext->MediaState[0] = MEDIA_PRESENT;
    TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, 0);
    srb.Cdb({SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 0, 0}).Flags(SRB_FLAGS_DATA_IN);
    adapter.StartIo(srb.get());
    ExpectAnsweredAtOnce(srb, SRB_STATUS_SUCCESS);
}

// 128 sectors of 512 bytes would wrap an 8-bit count to nothing; above the bounce buffer's
// size nothing can be staged at all.
TEST_F(TranslationTest, TransferBeyondTheBounceBufferIsInvalid)
{
    UseBounceBuffer();
    ext->MediaState[0] = MEDIA_PRESENT;
    for (UCHAR opcode : {SCSIOP_READ, SCSIOP_WRITE}) {
        SCOPED_TRACE(scsitext::OperationName(opcode));
        adapter.ClearLog();
        // One sector over the limit: 65536 + 512 bytes is 129 sectors, 0x81 in the command block.
        // The size check must come before the staging copy, as a copy of this length would run
        // past the bounce buffer.
        TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, 65536 + 512);
        srb.Cdb({opcode, 0, 0, 0, 0, 0, 0, 0, 0x81, 0}).Flags(SRB_FLAGS_DATA_OUT);
        adapter.StartIo(srb.get());
        ExpectAnsweredAtOnce(srb, SRB_STATUS_INVALID_REQUEST);
        EXPECT_TRUE(adapter.RegisterCopies().empty()) << "nothing is staged";
    }
}

TEST_F(TranslationTest, WriteDataIsInTheBounceBufferBeforeTheWorkIsQueued)
{
    UseBounceBuffer();
    ext->MediaState[0] = MEDIA_PRESENT;
    for (UCHAR opcode : {SCSIOP_WRITE, SCSIOP_READ}) {  // the data-out flag decides, not the opcode
        SCOPED_TRACE(scsitext::OperationName(opcode));
        // Cleared on each pass, so data left by the previous opcode cannot satisfy the comparison.
        std::memset(ext->BounceBuffer, 0, BOUNCE_BUFFER_SIZE);
        TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, 6000);
        std::iota(srb.data(), srb.data() + 6000, static_cast<UCHAR>(1));
        // Twelve blocks would be 6144 bytes, but the request holds 6000. Staging has to follow the
        // request's length, which is why byte 6000 must still be zero.
        srb.Cdb({opcode, 0, 0, 0, 0, 0, 0, 0, 12, 0}).Flags(SRB_FLAGS_DATA_OUT);
        adapter.StartIo(srb.get());
        // Shows that the work item is still waiting, so the data compared below was staged by
        // StartIo and not by the worker.
        ExpectQueued(srb);
        EXPECT_EQ(ext->Command.Flags, static_cast<ULONG>(CMD_FLAG_DATA_OUT));
        EXPECT_EQ(ext->Command.DataBuffer, Address(ext->BounceBuffer));
        EXPECT_EQ(0, std::memcmp(ext->BounceBuffer, srb.data(), 6000));
        EXPECT_EQ(ext->BounceBuffer[6000], 0) << "no byte past the transfer is staged";
        FinishCommand(CMD_STATUS_SUCCESS);
        adapter.ClearLog();
    }
}

TEST_F(TranslationTest, WithoutBounceBufferDataMovesStraightToTheRequest)
{
    // UseBounceBuffer is not called here, so the record must point at the request's own buffer in
    // both directions and no staging copy may take place.
    ext->MediaState[0] = MEDIA_PRESENT;
    for (ULONG flags : {SRB_FLAGS_DATA_IN, SRB_FLAGS_DATA_OUT}) {
        TestSrb srb(SRB_FUNCTION_EXECUTE_SCSI, 4096);
        srb.Cdb({SCSIOP_WRITE, 0, 0, 0, 0, 0, 0, 0, 8, 0}).Flags(flags);
        adapter.StartIo(srb.get());
        ExpectQueued(srb);
        EXPECT_EQ(ext->Command.DataBuffer, Address(srb.data()));
        EXPECT_TRUE(adapter.RegisterCopies().empty());
        FinishCommand(CMD_STATUS_SUCCESS);
        adapter.ClearLog();
    }
}

// The page-chunked copy.

struct ChunkCase {
    // Gives the start of the transfer within the request buffer, its length, and the sizes of the
    // copies it must be split into. A chunk ends at each page boundary of the request buffer.
    ULONG offset;
    ULONG count;
    std::vector<ULONG> chunks;
};

class CopyChunks : public CommandTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(CopyChunks, FollowTheRequestBuffersPages)
{
    const auto &c = GetParam();
    // Has room for the largest case, 4095 + 65536 = 69631 bytes. The offsets count as page offsets
    // only if the buffer starts on a page boundary, which the assertion below makes sure of.
    standin::SystemBuffer request(3 * 4096 + 65536);
    standin::SystemBuffer bounce(65536 + 16);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(request.data()) % 4096, 0u);
    PUCHAR position = request.data() + c.offset;
    for (BOOLEAN toRequest : {FALSE, TRUE}) {
        SCOPED_TRACE(toRequest ? "to request" : "to bounce buffer");
        adapter.ClearLog();
        std::iota(bounce.data(), bounce.data() + bounce.size(), static_cast<UCHAR>(toRequest * 7));
        std::iota(position, position + c.count, static_cast<UCHAR>(3));
        // Starting three bytes into the bounce buffer keeps its page boundaries out of step with
        // the request's. Splitting by the wrong buffer would then give different chunk sizes.
        ScsiCopyBufferBytes(position, bounce.data() + 3, c.count, toRequest);

        std::vector<ULONG> chunks;
        PUCHAR expectRequest = position;
        PUCHAR expectBounce = bounce.data() + 3;
        // Each copy must start where the previous one ended in both buffers, so gaps, overlaps and
        // a changed order all fail.
        for (const auto &copy : adapter.RegisterCopies()) {
            EXPECT_EQ(copy.toBuffer, toRequest != FALSE);
            EXPECT_EQ(copy.buffer, expectRequest);
            EXPECT_EQ(copy.registerAddress, expectBounce);
            expectRequest += copy.count;
            expectBounce += copy.count;
            chunks.push_back(copy.count);
        }
        // Comparing the complete list also catches an extra copy of zero bytes, for instance when
        // the transfer ends exactly on a page boundary.
        EXPECT_EQ(chunks, c.chunks);
        EXPECT_EQ(0, std::memcmp(position, bounce.data() + 3, c.count));
    }
}

// Offset 0xF00 is 3840, which leaves 256 bytes in the first page, and 600 - 256 = 344 go to the
// second. From offset 4095 the split is 1 byte, fifteen full pages (61440 bytes) and a last 4095,
// together 65536. A count of zero makes no copy at all.
INSTANTIATE_TEST_SUITE_P(
    Pages, CopyChunks,
    ::testing::Values(ChunkCase{0, 0, {}}, ChunkCase{0xF00, 600, {256, 344}},
                      ChunkCase{0, 600, {600}}, ChunkCase{1, 4096, {4095, 1}},
                      ChunkCase{0, 8192, {4096, 4096}},
                      ChunkCase{4095, 65536, {1,    4096, 4096, 4096, 4096, 4096, 4096,
                                              4096, 4096, 4096, 4096, 4096, 4096, 4096,
                                              4096, 4096, 4095}}));

}  // namespace
}  // namespace bulkscsi::test
