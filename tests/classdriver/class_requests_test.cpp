// What the class-driver model sends, as the target system's disk class driver was seen to:
// a disk's start-up in the observed order, then the miniport control request of 556 bytes and,
// for a removable medium, PREVENT ALLOW MEDIUM REMOVAL; TEST UNIT READY once a second for a
// removable unit (and none for a fixed disk, as the target's stick was), with a 20-second
// time-out; a unit attention taken without reading the
// capacity again; SYNCHRONIZE CACHE(10) twice at shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/scsiport/srb_text.h"
#include "tests/classdriver/class_driver_fixture.h"

namespace bulkscsi::test {
namespace {

// One SRB of the start-up as the model sent it.
struct StartupStep {
    std::string request;  // the function's or the command's name
    ULONG dataLength;
    UCHAR cdbByte4;  // the allocation length of INQUIRY and MODE SENSE(6)
    UCHAR pageCode;  // of a MODE SENSE(6)
    bool succeeded;
    bool operator==(const StartupStep &) const = default;
};

std::ostream &operator<<(std::ostream &out, const StartupStep &step)
{
    return out << step.request << " " << step.dataLength << " bytes (" << int(step.cdbByte4)
               << ", page " << int(step.pageCode) << ") " << (step.succeeded ? "ok" : "failed");
}

// A disk starts as the target's class driver started one, after the bus scan's own INQUIRY:
// INQUIRY(36), READ CAPACITY, two reads of the first block, READ CAPACITY, a MODE SENSE(6) for
// 192 bytes the stick refuses, INQUIRY(255) three times, two more refused, the one that passes;
// then the control request. No TEST UNIT READY, and no word of the medium's removal to a disk
// that says its medium is fixed.
TEST_F(ClassDriverTest, ADiskStartsAsOnTheTargetSystem)
{
    Boot();

    std::vector<StartupStep> steps;
    for (const auto &record : startup) {
        bool modeSense = record.cdb.OperationCode() == SCSIOP_MODE_SENSE;
        steps.push_back({standin::RequestName(record.function, record.cdb.OperationCode()),
                         record.dataLength,
                         record.function == SRB_FUNCTION_EXECUTE_SCSI ? record.cdb.bytes[4]
                                                                      : UCHAR{0},
                         modeSense ? record.cdb.bytes[2] : UCHAR{0},
                         SRB_STATUS(record.srbStatus) == SRB_STATUS_SUCCESS});
    }
    const StartupStep refusedModeSense{"MODE SENSE(6)", 192, 192, 0x1C, false};
    const StartupStep fullInquiry{"INQUIRY", 255, 255, 0, true};
    const StartupStep readCapacity{"READ CAPACITY(10)", 8, 0, 0, true};
    const StartupStep firstBlock{"READ(10)", 512, 0, 0, true};
    EXPECT_EQ(steps, (std::vector<StartupStep>{
                         {"INQUIRY", 36, 36, 0, true},
                         readCapacity,
                         firstBlock,
                         firstBlock,
                         readCapacity,
                         refusedModeSense,
                         fullInquiry,
                         fullInquiry,
                         fullInquiry,
                         refusedModeSense,
                         refusedModeSense,
                         {"MODE SENSE(6)", 192, 192, 0x3F, true},
                         {"IO_CONTROL", 556, 0, 0, false},
                     }));
    for (const auto &record : Matching(startup, SCSIOP_READ)) {
        EXPECT_EQ(classdriver::BlockSpanOf(record.cdb).logicalBlock, 0u);
        EXPECT_EQ(classdriver::BlockSpanOf(record.cdb).blocks, 1u);
    }
    ASSERT_EQ(model->Units().size(), 1u);
    EXPECT_TRUE(model->Units()[0].ready);
    EXPECT_EQ(model->Units()[0].capacity.blocks, kDiskBlocks);
}

// A stick whose disk says its medium is removable, as a card reader's does.
class RemovableUnit : public ClassDriverTest {
protected:
    RemovableUnit() : ClassDriverTest({RemovableDisk(kDiskBlocks)}) {}
};

// The control request and the medium removal come once the unit is up; the miniport sees the
// removal request with the port driver's marks added, and copies them into the record.
TEST_F(RemovableUnit, IsClaimedOnceItHasComeUp)
{
    Boot();

    auto control = Matching(startup, 0, SRB_FUNCTION_IO_CONTROL);
    ASSERT_EQ(control.size(), 1u);
    EXPECT_EQ(SRB_STATUS(control[0].srbStatus), SRB_STATUS_INVALID_REQUEST)
        << "the driver knows only the SMART codes";
    EXPECT_EQ(control[0].srbFlags, ULONG{SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT});
    auto removal = Matching(startup, SCSIOP_MEDIUM_REMOVAL);
    ASSERT_EQ(removal.size(), 1u);
    EXPECT_EQ(removal[0].cdb.bytes[4], 0) << "allow: the medium may be removed";
    EXPECT_EQ(removal[0].srbFlags,
              ULONG{SRB_FLAGS_DISABLE_SYNCH_TRANSFER | SRB_FLAGS_NO_QUEUE_FREEZE});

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
class MediaPoll : public RemovableUnit, public ::testing::WithParamInterface<ULONG> {};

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

// The target's stick reported itself not removable, and its class driver sent it no TEST UNIT
// READY at all: neither at start-up nor once a second; nor did it allow a medium's removal.
TEST_F(ClassDriverTest, AFixedDiskIsNeverLookedAtWithTestUnitReady)
{
    Boot();
    ASSERT_FALSE(model->Units()[0].identity.removable);
    ASSERT_TRUE(model->Units()[0].ready);
    std::vector<std::uint8_t> data(kBlockSize);
    for (int read = 0; read < 14; ++read) {
        ASSERT_TRUE(model->Read(0, 0, data).Ok());
        port->Advance(250'000);
    }

    EXPECT_TRUE(Matching(startup, SCSIOP_TEST_UNIT_READY).empty());
    EXPECT_TRUE(Matching(startup, SCSIOP_MEDIUM_REMOVAL).empty());
    EXPECT_TRUE(RecordsOf(SCSIOP_TEST_UNIT_READY).empty());
    EXPECT_EQ(RecordsOf(SCSIOP_READ).size(), 14u);
}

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
    for (const auto *among : {&startup, &records}) {
        for (const auto &record : *among) {
            functions.insert(record.function);
        }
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
