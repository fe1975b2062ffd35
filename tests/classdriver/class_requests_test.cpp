// What the class-driver model sends, as the target system's disk class driver was seen to:
// at start-up INQUIRY for 255 bytes, MODE SENSE(6) for 192, then the miniport control request
// of 556 bytes and PREVENT ALLOW MEDIUM REMOVAL; TEST UNIT READY once a second for a
// removable unit, with a 20-second time-out; a unit attention taken without reading the
// capacity again; SYNCHRONIZE CACHE(10) twice at shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/scsiport/srb_text.h"
#include "tests/classdriver/class_driver_fixture.h"

namespace bulkscsi::test {
namespace {

struct StartupRequest {
    const char *name;
    UCHAR function;
    UCHAR operationCode;
    ULONG dataLength;
    std::size_t cdbByte;  // and its value, for a SCSI command
    UCHAR cdbValue;
    ULONG srbFlags;  // as the model sent it
};

class StartupRequests : public ClassDriverTest,
                        public ::testing::WithParamInterface<StartupRequest> {};

TEST_P(StartupRequests, EachIsSentOnceAsObserved)
{
    const StartupRequest &c = GetParam();
    Boot();

    auto sent = RecordsOf(c.operationCode, c.function);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dataLength, c.dataLength);
    EXPECT_EQ(sent[0].srbFlags, c.srbFlags);
    if (c.function == SRB_FUNCTION_EXECUTE_SCSI) {
        EXPECT_EQ(sent[0].cdb.bytes[c.cdbByte], c.cdbValue);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Observed, StartupRequests,
    ::testing::Values(
        StartupRequest{"Inquiry", SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_INQUIRY, 255, 4, 255,
                       SRB_FLAGS_DATA_IN},
        StartupRequest{"ModeSense", SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_MODE_SENSE, 192, 4, 192,
                       SRB_FLAGS_DATA_IN},
        StartupRequest{"MiniportControl", SRB_FUNCTION_IO_CONTROL, 0, 556, 0, 0,
                       SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT},
        // Allow: the medium may be removed.
        StartupRequest{"PreventAllowMediumRemoval", SRB_FUNCTION_EXECUTE_SCSI,
                       SCSIOP_MEDIUM_REMOVAL, 0, 4, 0,
                       SRB_FLAGS_DISABLE_SYNCH_TRANSFER | SRB_FLAGS_NO_QUEUE_FREEZE}),
    [](const auto &test) { return std::string(test.param.name); });

// The control request and the medium removal come once the unit is up; the miniport sees the
// removal request with the port driver's marks added, and copies them into the record.
TEST_F(ClassDriverTest, TheUnitIsClaimedOnceItHasComeUp)
{
    Boot();

    std::vector<std::string> order;
    for (const auto &record : records) {
        order.push_back(standin::RequestName(record.function, record.cdb.OperationCode()));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"INQUIRY", "TEST UNIT READY", "READ CAPACITY(10)",
                                               "MODE SENSE(6)", "IO_CONTROL",
                                               "PREVENT ALLOW MEDIUM REMOVAL"}));
    auto control = RecordsOf(0, SRB_FUNCTION_IO_CONTROL);
    ASSERT_EQ(control.size(), 1u);
    EXPECT_EQ(SRB_STATUS(control[0].srbStatus), SRB_STATUS_INVALID_REQUEST)
        << "the driver knows only the SMART codes";

    std::vector<ULONG> removalFlags;
    for (const bulkscsi::test::ReceivedRequest &request : stick.Requests()) {
        if (request.command && request.command->Cdb[0] == SCSIOP_MEDIUM_REMOVAL) {
            removalFlags.push_back(request.command->Flags);
        }
    }
    EXPECT_EQ(removalFlags, std::vector<ULONG>{0x00210118});
}

// Reads a quarter of a second apart for a while: TEST UNIT READY goes once a second between
// them, with twice the time-out of the other SRBs (20 s at the target system's 10 s), so that a
// shorter time-out reaches it too.
class MediaPoll : public ClassDriverTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(MediaPoll, ARemovableUnitsMediumIsLookedAtOnceASecond)
{
    classdriver::ClassDriverSettings settings;
    settings.timeoutSeconds = GetParam();
    Boot(settings);
    ASSERT_TRUE(model->Units()[0].identity.removable);
    std::size_t before = RecordsOf(SCSIOP_TEST_UNIT_READY).size();
    std::vector<std::uint8_t> data(kBlockSize);
    for (int read = 0; read < 14; ++read) {
        ASSERT_TRUE(model->Read(0, 0, data).Ok());
        port->Advance(250'000);
    }

    auto polls = RecordsOf(SCSIOP_TEST_UNIT_READY);
    polls.erase(polls.begin(), polls.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(polls.size(), 3u);
    for (std::size_t poll = 0; poll < polls.size(); ++poll) {
        EXPECT_EQ(polls[poll].timeoutSeconds, 2 * GetParam());
        if (poll > 0) {
            EXPECT_GE(polls[poll].startedAt - polls[poll - 1].startedAt, 1'000'000u);
            EXPECT_LT(polls[poll].startedAt - polls[poll - 1].startedAt, 1'300'000u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(TimeOuts, MediaPoll, ::testing::Values(10u, 1u));

// The operation codes of the commands that reached the stick, in order.
std::vector<UCHAR> CommandsAtTheStick(const bulkscsi::test::CompanionDouble &stick)
{
    std::vector<UCHAR> opcodes;
    for (const bulkscsi::test::ReceivedRequest &request : stick.Requests()) {
        if (request.command) {
            opcodes.push_back(request.command->Cdb[0]);
        }
    }
    return opcodes;
}

// At shutdown the disk is asked twice to write back its cache, as on the target system; the
// adapter passes both to the device, which answers them. Over the whole life the model sends
// only SCSI commands and the one control request: no SHUTDOWN or FLUSH request function.
TEST_F(ClassDriverTest, AtShutdownTheDiskIsAskedTwiceToWriteBackItsCache)
{
    Boot();
    std::vector<std::uint8_t> data(16 * kBlockSize);
    ASSERT_TRUE(model->Write(0, 0, data).Ok());
    std::size_t before = CommandsAtTheStick(stick).size();
    EXPECT_TRUE(RecordsOf(SCSIOP_SYNCHRONIZE_CACHE).empty()) << "not before the shutdown";

    model->Shutdown();

    auto flushes = RecordsOf(SCSIOP_SYNCHRONIZE_CACHE);
    ASSERT_EQ(flushes.size(), 2u);
    for (const auto &flush : flushes) {
        EXPECT_EQ(flush.lun, 0);
        EXPECT_EQ(flush.cdb.length, 10);
        EXPECT_EQ(flush.dataLength, 0u);
        EXPECT_EQ(SRB_STATUS(flush.srbStatus), SRB_STATUS_SUCCESS) << "the device's answer";
    }
    std::vector<UCHAR> reached = CommandsAtTheStick(stick);
    EXPECT_EQ(std::vector<UCHAR>(reached.begin() + static_cast<std::ptrdiff_t>(before),
                                 reached.end()),
              (std::vector<UCHAR>{SCSIOP_SYNCHRONIZE_CACHE, SCSIOP_SYNCHRONIZE_CACHE}));

    std::set<UCHAR> functions;
    for (const auto &record : records) {
        functions.insert(record.function);
    }
    EXPECT_EQ(functions, (std::set<UCHAR>{SRB_FUNCTION_EXECUTE_SCSI, SRB_FUNCTION_IO_CONTROL}));
}

// A device that refuses the flush (a stick without a cache of its own, say) is answered by the
// device itself, not by the adapter: the model sends both and goes on.
TEST_F(ClassDriverTest, AFlushTheDeviceRefusesIsItsOwnAnswer)
{
    Boot();
    stick.AnswerNext(SCSIOP_SYNCHRONIZE_CACHE, {CMD_STATUS_HARDWARE_ERROR});

    model->Shutdown();

    auto flushes = RecordsOf(SCSIOP_SYNCHRONIZE_CACHE);
    ASSERT_EQ(flushes.size(), 2u);
    EXPECT_EQ(flushes[0].srbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    ASSERT_TRUE(flushes[0].sense.has_value());
    EXPECT_EQ(flushes[0].sense->key, SCSI_SENSE_HARDWARE_ERROR);
    EXPECT_EQ(SRB_STATUS(flushes[1].srbStatus), SRB_STATUS_SUCCESS);
}

// Only a disk that is up has a cache to write back: not a CD unit, not a disk without a medium.
class ShutdownOfOtherUnits : public ClassDriverTest {
protected:
    static std::vector<device::DiskSettings> Units()
    {
        device::DiskSettings empty = ScriptedDisk(kDiskBlocks);
        empty.mediumPresent = false;
        device::DiskSettings cd = ScriptedDisk(64);
        cd.kind = device::UnitKind::CdRom;
        return {ScriptedDisk(kDiskBlocks), empty, cd};
    }
    ShutdownOfOtherUnits() : ClassDriverTest(Units()) {}
};

TEST_F(ShutdownOfOtherUnits, OnlyTheDiskThatIsUpIsFlushed)
{
    Boot();
    ASSERT_EQ(model->Units().size(), 3u);
    ASSERT_TRUE(model->Units()[2].ready) << "the CD unit has its medium";

    model->Shutdown();

    std::vector<UCHAR> luns;
    for (const auto &flush : RecordsOf(SCSIOP_SYNCHRONIZE_CACHE)) {
        luns.push_back(flush.lun);
    }
    EXPECT_EQ(luns, (std::vector<UCHAR>{0, 0}));
}

}  // namespace
}  // namespace bulkscsi::test
