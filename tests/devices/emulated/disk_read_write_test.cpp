// READ(10) and WRITE(10) on the disk model: the data, the address and length from the CDB
// checked against the capacity and the host's data length, and the failures of the medium.
#include <gtest/gtest.h>

#include "tests/devices/emulated/disk_harness.h"

namespace device::test {
namespace {

constexpr std::uint64_t kBlocks = 100;

class ReadWrite : public ::testing::Test {
protected:
    static DiskSettings Settings(UnitKind kind = UnitKind::Disk)
    {
        DiskSettings settings;
        settings.kind = kind;
        settings.capacityBlocks = kBlocks;
        return settings;
    }

    UsbDisk disk_{Settings()};
};

TEST_F(ReadWrite, WrittenBlocksReadBackAtTheirAddress)
{
    Bytes written = Pattern(3 * 512, 11);
    Outcome write = SendOut(disk_, Write10Cdb(40, 3), written, Time{0}, DataDirection::Out);
    ASSERT_EQ(write.result.condition, Condition::Good);
    EXPECT_EQ(write.result.bytesMoved, written.size());

    Outcome whole = Send(disk_, Read10Cdb(40, 3), 3 * 512, Time{0}, DataDirection::In);
    EXPECT_EQ(whole.result.condition, Condition::Good);
    EXPECT_EQ(whole.data, written);

    Outcome middle = Send(disk_, Read10Cdb(41, 1), 512);
    EXPECT_EQ(middle.data, Bytes(written.begin() + 512, written.begin() + 1024));

    Outcome before = Send(disk_, Read10Cdb(39, 1), 512);
    EXPECT_EQ(before.data, Bytes(512, 0)) << "a block never written reads as zero";
}

TEST_F(ReadWrite, AddressAndLengthAreCheckedAgainstTheCapacity)
{
    struct Case {
        std::uint32_t lba;
        std::uint16_t blocks;
        Condition expected;
    };
    for (Case c : {Case{99, 1, Condition::Good}, Case{98, 2, Condition::Good},
                   Case{99, 2, Condition::LbaOutOfRange}, Case{100, 1, Condition::LbaOutOfRange},
                   Case{0xFFFFFFFF, 1, Condition::LbaOutOfRange},
                   Case{100, 0, Condition::Good}, Case{101, 0, Condition::LbaOutOfRange}}) {
        SCOPED_TRACE(testing::Message() << "lba " << c.lba << " blocks " << c.blocks);
        std::size_t bytes = std::size_t{c.blocks} * 512;
        EXPECT_EQ(Send(disk_, Read10Cdb(c.lba, c.blocks), bytes).result.condition, c.expected);
        EXPECT_EQ(SendOut(disk_, Write10Cdb(c.lba, c.blocks), Bytes(bytes, 1)).result.condition,
                  c.expected);
    }
    EXPECT_EQ(Send(disk_, Read10Cdb(99, 2), 1024).Status(), 0x80);
    Bytes sense = SenseData(disk_);
    EXPECT_EQ(sense[2], 0x05);
    EXPECT_EQ(sense[12], 0x21) << "LOGICAL BLOCK ADDRESS OUT OF RANGE";
}

// The device moves blocks x block size; a host that expects another length or the other
// direction meets a phase error, and nothing reaches the medium.
TEST_F(ReadWrite, TransferMustMatchTheHostsDataLengthAndDirection)
{
    struct Case {
        bool write;
        std::uint16_t blocks;
        std::size_t dataLength;
        DataDirection direction;
        Condition expected;
    };
    for (Case c : {Case{false, 2, 1024, DataDirection::In, Condition::Good},
                   Case{false, 2, 1024, DataDirection::Unspecified, Condition::Good},
                   Case{false, 2, 1023, DataDirection::In, Condition::DataPhaseError},
                   Case{false, 2, 1536, DataDirection::In, Condition::DataPhaseError},
                   Case{false, 1, 1, DataDirection::In, Condition::DataPhaseError},
                   Case{false, 0, 512, DataDirection::In, Condition::DataPhaseError},
                   Case{false, 2, 1024, DataDirection::Out, Condition::DataPhaseError},
                   Case{true, 2, 1024, DataDirection::Out, Condition::Good},
                   Case{true, 2, 512, DataDirection::Out, Condition::DataPhaseError},
                   Case{true, 2, 1024, DataDirection::In, Condition::DataPhaseError}}) {
        SCOPED_TRACE(testing::Message() << (c.write ? "WRITE" : "READ") << " blocks " << c.blocks
                                        << " data length " << c.dataLength << " direction "
                                        << int(c.direction));
        Bytes data = Pattern(c.dataLength, 3);
        Outcome outcome = c.write ? SendOut(disk_, Write10Cdb(10, c.blocks), data, Time{0},
                                           c.direction)
                                  : Send(disk_, Read10Cdb(10, c.blocks), c.dataLength, Time{0},
                                        c.direction);
        EXPECT_EQ(outcome.result.condition, c.expected);
        if (c.expected != Condition::Good) {
            EXPECT_EQ(outcome.result.bytesMoved, 0u);
            EXPECT_EQ(SenseData(disk_)[12], 0x4B) << "DATA PHASE ERROR";
        }
    }
    EXPECT_EQ(Send(disk_, Read10Cdb(10, 2), 1024).data, Pattern(1024, 3))
        << "only the matching write reached the medium";
}

TEST_F(ReadWrite, CdBlocksAre2048Bytes)
{
    UsbDisk cd(Settings(UnitKind::CdRom));
    EXPECT_EQ(Send(cd, Read10Cdb(5, 2), 4096).result.condition, Condition::Good);
    EXPECT_EQ(Send(cd, Read10Cdb(5, 2), 1024).result.condition, Condition::DataPhaseError);
}

TEST_F(ReadWrite, WriteProtectionRefusesWritesAndKeepsTheMedium)
{
    Bytes original = Pattern(512, 9);
    ASSERT_EQ(SendOut(disk_, Write10Cdb(7, 1), original).result.condition, Condition::Good);
    disk_.SetWriteProtected(true);

    Outcome refused = SendOut(disk_, Write10Cdb(7, 1), Bytes(512, 0xEE));
    EXPECT_EQ(refused.result.condition, Condition::WriteProtected);
    EXPECT_EQ(refused.Status(), 0x40);
    Bytes sense = SenseData(disk_);
    EXPECT_EQ(sense[2], 0x07) << "DATA PROTECT";
    EXPECT_EQ(sense[12], 0x27) << "WRITE PROTECTED";
    EXPECT_EQ(Send(disk_, Read10Cdb(7, 1), 512).data, original) << "reads still work";

    disk_.SetWriteProtected(false);
    EXPECT_EQ(SendOut(disk_, Write10Cdb(7, 1), Bytes(512, 0xEE)).result.condition, Condition::Good);
}

TEST_F(ReadWrite, CdMediaTakeNoWrites)
{
    UsbDisk cd(Settings(UnitKind::CdRom));
    EXPECT_EQ(SendOut(cd, Write10Cdb(0, 1), Bytes(2048, 1)).result.condition,
              Condition::WriteProtected);
}

TEST_F(ReadWrite, BadBlockRangeGivesAMediumErrorNamingTheFirstBadBlock)
{
    disk_.AddBadRange({20, 5});
    struct Case {
        bool write;
        std::uint32_t lba;
        std::uint16_t blocks;
        std::optional<std::uint32_t> badBlock;
    };
    for (Case c : {Case{false, 10, 10, std::nullopt}, Case{false, 15, 6, 20u},
                   Case{false, 22, 8, 22u}, Case{true, 24, 1, 24u}, Case{true, 25, 4, std::nullopt},
                   Case{true, 0, 40, 20u}}) {
        SCOPED_TRACE(testing::Message() << (c.write ? "WRITE" : "READ") << " lba " << c.lba
                                        << " blocks " << c.blocks);
        std::size_t bytes = std::size_t{c.blocks} * 512;
        Outcome outcome = c.write ? SendOut(disk_, Write10Cdb(c.lba, c.blocks), Bytes(bytes, 5))
                                  : Send(disk_, Read10Cdb(c.lba, c.blocks), bytes);
        if (!c.badBlock) {
            EXPECT_EQ(outcome.result.condition, Condition::Good);
            continue;
        }
        EXPECT_EQ(outcome.Status(), 0x01);
        EXPECT_EQ(outcome.result.bytesMoved, 0u);
        Bytes sense = SenseData(disk_);
        EXPECT_EQ(sense[0], 0xF0) << "VALID: the INFORMATION field holds the bad block";
        EXPECT_EQ(sense[2], 0x03) << "MEDIUM ERROR";
        EXPECT_EQ(sense[12], c.write ? 0x0C : 0x11);
        EXPECT_EQ(scsitext::ReadBigEndian(sense, 3, 4), *c.badBlock);
    }
}

TEST(Capacity, ComesFromTheStoreWhenOneIsGiven)
{
    UsbDisk disk(DiskSettings{}, std::make_unique<MemoryStore>(512 * 10 + 100));
    EXPECT_EQ(disk.CapacityBlocks(), 10u) << "a partial last block is not part of the medium";
    EXPECT_EQ(Send(disk, Read10Cdb(9, 1), 512).result.condition, Condition::Good);
    EXPECT_EQ(Send(disk, Read10Cdb(10, 1), 512).result.condition, Condition::LbaOutOfRange);

    EXPECT_THROW(UsbDisk(DiskSettings{}, std::make_unique<MemoryStore>(511)),
                 std::invalid_argument);
}

}  // namespace
}  // namespace device::test
