// A unit without a medium at bring-up, or not there yet, as QEMU's two-LUN device showed them:
// its second unit refuses its first command as a unit the device does not have, and its empty
// CD drive answers so for as long as it is empty. The class-driver model takes such a unit as
// one whose medium is absent, keeps looking at it once a second, and brings it up on the first
// TEST UNIT READY that passes.
#include <gtest/gtest.h>

#include <numeric>

#include "tests/classdriver/class_driver_fixture.h"

namespace bulkscsi::test {
namespace {

constexpr std::uint64_t kCdBlocks = 64;
constexpr std::uint32_t kCdBlockSize = 2048;

device::DiskSettings SecondUnitNotThereYet()
{
    device::DiskSettings disk = ScriptedDisk(4096);
    disk.capacityBlocks = 1000;
    disk.notSupportedAnswers = 1;
    return disk;
}

device::DiskSettings EmptyCdDrive()
{
    device::DiskSettings cd = ScriptedDisk(kCdBlocks);
    cd.kind = device::UnitKind::CdRom;
    cd.mediumPresent = false;
    cd.emptyAnswersNotSupported = true;
    return cd;
}

class AbsentMedium : public ClassDriverTest {
protected:
    explicit AbsentMedium(device::DiskSettings second)
        : ClassDriverTest({ScriptedDisk(4096), second})
    {
    }

    // Reads of unit 0 a quarter of a second apart, for this long.
    void UseUnitZeroFor(std::uint64_t microseconds)
    {
        std::vector<std::uint8_t> data(kBlockSize);
        for (std::uint64_t waited = 0; waited < microseconds; waited += 250'000) {
            ASSERT_TRUE(model->Read(0, 0, data).Ok());
            port->Advance(250'000);
        }
    }

    static std::vector<classdriver::SrbRecord> RecordsFor(
        const std::vector<classdriver::SrbRecord> &among, UCHAR lun)
    {
        std::vector<classdriver::SrbRecord> matching;
        for (const auto &record : among) {
            if (record.lun == lun) {
                matching.push_back(record);
            }
        }
        return matching;
    }

    static bool NoMediumSense(const classdriver::SrbRecord &record)
    {
        return record.sense && record.sense->key == SCSI_SENSE_NOT_READY &&
               record.sense->asc == SCSI_ADSENSE_NO_MEDIA_IN_DEVICE;
    }
};

class UnitNotThereYet : public AbsentMedium {
protected:
    UnitNotThereYet() : AbsentMedium(SecondUnitNotThereYet()) {}
};

TEST_F(UnitNotThereYet, IsBroughtUpOnTheFirstTestUnitReadyThatPasses)
{
    Boot();
    ASSERT_EQ(model->Units().size(), 2u);
    ASSERT_FALSE(model->Units()[1].ready) << "its first command was refused";
    auto first = RecordsFor(startup, 1);
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(std::any_of(first.begin(), first.end(), NoMediumSense))
        << "a unit the device does not have yet is a unit without a medium";

    UseUnitZeroFor(2'500'000);

    const classdriver::UnitInfo &unit = model->Units()[1];
    EXPECT_TRUE(unit.ready);
    EXPECT_EQ(unit.capacity.blocks, 1000u);
    EXPECT_EQ(unit.capacity.blockSize, kBlockSize);
    auto later = RecordsFor(records, 1);
    ASSERT_GE(later.size(), 2u);
    EXPECT_EQ(later[0].cdb.OperationCode(), SCSIOP_TEST_UNIT_READY);
    EXPECT_EQ(SRB_STATUS(later[0].srbStatus), SRB_STATUS_SUCCESS);
    EXPECT_EQ(later[1].cdb.OperationCode(), SCSIOP_READ_CAPACITY);
    // A fixed disk with its medium is looked at no more.
    std::size_t polls = 0;
    for (const auto &record : later) {
        polls += record.cdb.OperationCode() == SCSIOP_TEST_UNIT_READY ? 1 : 0;
    }
    EXPECT_EQ(polls, 1u);

    std::vector<std::uint8_t> medium(2 * kBlockSize);
    std::iota(medium.begin(), medium.end(), 7);
    ASSERT_TRUE(stick.Medium(1).Write(10 * kBlockSize, medium));
    std::vector<std::uint8_t> data(medium.size());
    ASSERT_TRUE(model->Read(1, 10, data).Ok());
    EXPECT_EQ(data, medium);
}

class EmptyDrive : public AbsentMedium {
protected:
    EmptyDrive() : AbsentMedium(EmptyCdDrive()) {}
};

TEST_F(EmptyDrive, AMediumInsertedMidRunIsUsed)
{
    Boot();
    ASSERT_EQ(model->Units().size(), 2u);
    ASSERT_FALSE(model->Units()[1].ready);

    UseUnitZeroFor(2'500'000);
    ASSERT_FALSE(model->Units()[1].ready) << "still empty";
    auto empty = RecordsFor(records, 1);
    std::size_t polls = 0;
    for (const auto &record : empty) {
        if (record.cdb.OperationCode() == SCSIOP_TEST_UNIT_READY) {
            ++polls;
            EXPECT_TRUE(NoMediumSense(record)) << "the drive's 05/25/00, as no medium";
        }
    }
    EXPECT_GE(polls, 2u) << "looked at once a second";

    std::vector<std::uint8_t> disc(kCdBlockSize);
    std::iota(disc.begin(), disc.end(), 3);
    ASSERT_TRUE(stick.Medium(1).Write(5 * kCdBlockSize, disc));
    stick.Unit(1).Load(device::Time{0});
    UseUnitZeroFor(2'000'000);

    const classdriver::UnitInfo &unit = model->Units()[1];
    ASSERT_TRUE(unit.ready);
    EXPECT_EQ(unit.capacity.blocks, kCdBlocks);
    EXPECT_EQ(unit.capacity.blockSize, kCdBlockSize);
    EXPECT_TRUE(unit.ReadOnly());
    std::vector<std::uint8_t> data(kCdBlockSize);
    ASSERT_TRUE(model->Read(1, 5, data).Ok());
    EXPECT_EQ(data, disc);
}

}  // namespace
}  // namespace bulkscsi::test
