// The medium of a removable unit: ejected, loading ("becoming ready" for a number of commands
// and a time), the one "medium changed" report after a load, and the commands that eject and
// load it or hold it in.
#include <gtest/gtest.h>

#include "tests/devices/emulated/disk_harness.h"

namespace device::test {
namespace {

using std::chrono::milliseconds;

UsbDisk MakeDisk(LoadDelay delay = {}, bool present = true, bool removable = true)
{
    DiskSettings settings;
    settings.capacityBlocks = 64;
    settings.loadDelay = delay;
    settings.mediumPresent = present;
    settings.removable = removable;
    return UsbDisk(settings);
}

Condition TestUnitReady(UsbDisk &disk, Time now = Time{0})
{
    return Send(disk, TestUnitReadyCdb(), 0, now).result.condition;
}

TEST(Medium, EjectedUnitAnswersNoMediumToMediumCommandsOnly)
{
    UsbDisk disk = MakeDisk();
    disk.Eject();

    struct Case {
        Bytes cdb;
        std::size_t dataLength;
        Condition expected;
    };
    for (const Case &c : {Case{TestUnitReadyCdb(), 0, Condition::NoMedium},
                          Case{ReadCapacityCdb(), 8, Condition::NoMedium},
                          Case{Read10Cdb(0, 1), 512, Condition::NoMedium},
                          Case{Write10Cdb(0, 1), 512, Condition::NoMedium},
                          Case{InquiryCdb(36), 36, Condition::Good},
                          Case{ModeSense6Cdb(0x3F, 255), 255, Condition::Good},
                          Case{PreventAllowCdb(false), 0, Condition::Good}}) {
        SCOPED_TRACE(int(c.cdb[0]));
        Outcome outcome = Send(disk, c.cdb, c.dataLength);
        EXPECT_EQ(outcome.result.condition, c.expected);
    }
    EXPECT_EQ(Send(disk, TestUnitReadyCdb()).Status(), 0x10);
    Bytes sense = SenseData(disk);
    EXPECT_EQ(sense[2], 0x02) << "NOT READY";
    EXPECT_EQ(sense[12], 0x3A) << "MEDIUM NOT PRESENT";
}

TEST(Medium, LoadBecomesReadyForItsCommandsThenReportsTheChangeOnce)
{
    UsbDisk disk = MakeDisk(LoadDelay{2, Duration::zero()}, false);
    ASSERT_EQ(TestUnitReady(disk), Condition::NoMedium);

    disk.Load(Time{0});

    EXPECT_EQ(TestUnitReady(disk), Condition::BecomingReady);
    EXPECT_EQ(Send(disk, TestUnitReadyCdb()).Status(), 0x03);
    Bytes sense = SenseData(disk);
    EXPECT_EQ(sense[2], 0x02);
    EXPECT_EQ(sense[12], 0x04) << "LOGICAL UNIT NOT READY";
    EXPECT_EQ(sense[13], 0x01) << "IN PROCESS OF BECOMING READY";

    Outcome changed = Send(disk, TestUnitReadyCdb());
    EXPECT_EQ(changed.result.condition, Condition::MediumChanged);
    EXPECT_EQ(changed.Status(), 0x20);
    EXPECT_EQ(SenseData(disk)[2], 0x06) << "UNIT ATTENTION";

    EXPECT_EQ(TestUnitReady(disk), Condition::Good);
    EXPECT_EQ(TestUnitReady(disk), Condition::Good);
}

// QEMU's second unit before it has come up: the first commands that need the medium are
// refused as a unit the device does not have, INQUIRY is not; then the unit answers as itself.
TEST(Medium, AUnitNotThereYetRefusesItsFirstMediumCommands)
{
    DiskSettings settings;
    settings.capacityBlocks = 64;
    settings.notSupportedAnswers = 2;
    UsbDisk disk(settings);

    EXPECT_EQ(Send(disk, InquiryCdb(36), 36).result.condition, Condition::Good);
    EXPECT_EQ(TestUnitReady(disk), Condition::LogicalUnitNotSupported);
    Bytes sense = SenseData(disk);
    EXPECT_EQ(sense[2], 0x05) << "ILLEGAL REQUEST";
    EXPECT_EQ(sense[12], 0x25) << "LOGICAL UNIT NOT SUPPORTED";
    EXPECT_EQ(sense[13], 0x00);
    EXPECT_EQ(Send(disk, ReadCapacityCdb(), 8).result.condition,
              Condition::LogicalUnitNotSupported);
    EXPECT_EQ(Send(disk, ReadCapacityCdb(), 8).result.condition, Condition::Good);
    EXPECT_EQ(TestUnitReady(disk), Condition::Good);
}

// QEMU's empty CD drive: not there for as long as it is empty, then a medium loaded as any.
TEST(Medium, AnEmptyDriveCanAnswerAsAUnitNotThere)
{
    DiskSettings settings;
    settings.kind = UnitKind::CdRom;
    settings.capacityBlocks = 16;
    settings.mediumPresent = false;
    settings.emptyAnswersNotSupported = true;
    UsbDisk disk(settings);

    for (int ask = 0; ask < 3; ++ask) {
        EXPECT_EQ(TestUnitReady(disk), Condition::LogicalUnitNotSupported);
    }
    EXPECT_EQ(Send(disk, ReadCapacityCdb(), 8).result.condition,
              Condition::LogicalUnitNotSupported);
    EXPECT_EQ(Send(disk, InquiryCdb(36), 36).result.condition, Condition::Good);

    disk.Load(Time{0});
    EXPECT_EQ(TestUnitReady(disk), Condition::BecomingReady);
    EXPECT_EQ(TestUnitReady(disk), Condition::MediumChanged);
    EXPECT_EQ(TestUnitReady(disk), Condition::Good);

    disk.Eject();
    EXPECT_EQ(TestUnitReady(disk), Condition::LogicalUnitNotSupported);
}

TEST(Medium, LoadDelayCanBeATime)
{
    UsbDisk disk = MakeDisk(LoadDelay{0, milliseconds(500)}, false);
    disk.Load(Time{milliseconds(1000)});

    EXPECT_EQ(TestUnitReady(disk, milliseconds(1000)), Condition::BecomingReady);
    EXPECT_EQ(TestUnitReady(disk, milliseconds(1499)), Condition::BecomingReady);
    EXPECT_EQ(TestUnitReady(disk, milliseconds(1500)), Condition::MediumChanged);
    EXPECT_EQ(TestUnitReady(disk, milliseconds(1500)), Condition::Good);
}

TEST(Medium, LoadDelayNeedsBothItsCommandsAndItsTime)
{
    UsbDisk disk = MakeDisk(LoadDelay{1, milliseconds(10)}, false);
    disk.Load(Time{0});

    EXPECT_EQ(TestUnitReady(disk, milliseconds(20)), Condition::BecomingReady)
        << "time is over, but no command has been answered not ready yet";
    EXPECT_EQ(TestUnitReady(disk, milliseconds(20)), Condition::MediumChanged);
}

// SPC-4: INQUIRY and REQUEST SENSE neither report nor clear a unit attention; other commands
// that do not touch the medium do both.
TEST(Medium, ChangeIsReportedByTheFirstCommandThatMayReportIt)
{
    UsbDisk disk = MakeDisk(LoadDelay{0, Duration::zero()}, false);
    disk.Load(Time{0});

    EXPECT_EQ(Send(disk, InquiryCdb(36), 36).result.condition, Condition::Good);
    EXPECT_EQ(Send(disk, RequestSenseCdb(), 18).result.condition, Condition::Good);
    EXPECT_EQ(Send(disk, ModeSense6Cdb(0x3F, 255), 255).result.condition,
              Condition::MediumChanged);
    EXPECT_EQ(TestUnitReady(disk), Condition::Good);
}

TEST(Medium, CommandsThatNeedNoMediumDoNotCountTowardsTheLoadDelay)
{
    UsbDisk disk = MakeDisk(LoadDelay{1, Duration::zero()}, false);
    disk.Load(Time{0});

    EXPECT_EQ(Send(disk, InquiryCdb(36), 36).result.condition, Condition::Good);
    EXPECT_EQ(Send(disk, PreventAllowCdb(false)).result.condition, Condition::Good);
    EXPECT_EQ(TestUnitReady(disk), Condition::BecomingReady);
}

TEST(Medium, LoadingAPresentMediumChangesNothing)
{
    UsbDisk disk = MakeDisk();
    disk.Load(Time{0});
    EXPECT_EQ(TestUnitReady(disk), Condition::Good);
}

TEST(Medium, StartStopUnitEjectsAndLoads)
{
    UsbDisk disk = MakeDisk(LoadDelay{1, Duration::zero()});

    EXPECT_EQ(Send(disk, StartStopCdb(false, true)).result.condition, Condition::Good);
    EXPECT_EQ(TestUnitReady(disk), Condition::NoMedium);

    EXPECT_EQ(Send(disk, StartStopCdb(true, true)).result.condition, Condition::Good);
    EXPECT_EQ(TestUnitReady(disk), Condition::BecomingReady);
    EXPECT_EQ(TestUnitReady(disk), Condition::MediumChanged);
    EXPECT_EQ(TestUnitReady(disk), Condition::Good);
}

TEST(Medium, PreventMediumRemovalHoldsTheMediumAgainstStartStopOnly)
{
    UsbDisk disk = MakeDisk();
    ASSERT_EQ(Send(disk, PreventAllowCdb(true)).result.condition, Condition::Good);

    Outcome refused = Send(disk, StartStopCdb(false, true));
    EXPECT_EQ(refused.result.condition, Condition::MediumRemovalPrevented);
    Bytes sense = SenseData(disk);
    EXPECT_EQ(sense[12], 0x53);
    EXPECT_EQ(sense[13], 0x02);
    EXPECT_EQ(TestUnitReady(disk), Condition::Good);

    ASSERT_EQ(Send(disk, PreventAllowCdb(false)).result.condition, Condition::Good);
    EXPECT_EQ(Send(disk, StartStopCdb(false, true)).result.condition, Condition::Good);
    EXPECT_EQ(TestUnitReady(disk), Condition::NoMedium);

    UsbDisk pulled = MakeDisk();
    Send(pulled, PreventAllowCdb(true));
    pulled.Eject();
    EXPECT_EQ(TestUnitReady(pulled), Condition::NoMedium) << "a medium pulled out is gone";
}

TEST(Medium, FixedMediumCannotBeEjected)
{
    UsbDisk disk = MakeDisk({}, true, false);
    EXPECT_EQ(Send(disk, StartStopCdb(false, true)).result.condition, Condition::InvalidField);
    EXPECT_EQ(TestUnitReady(disk), Condition::Good);
}

}  // namespace
}  // namespace device::test
